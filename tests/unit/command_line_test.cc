// The command line's pure parts: the argument table, the instance socket's framing and
// messages, and what a status or a server name turns into.
#include <string>
#include <variant>
#include <vector>

#include "app/cli/command_line.h"
#include "app/cli/status_report.h"
#include "app/instance_message.h"
#include "tests/support/loop_fixture.h"

namespace qm::cli {
namespace {

// Brackets keep the argument borders visible in a failure message: {"a b"} gives [a b], {"a", "b"}
// gives [a][b], and an empty argument shows as [].
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// Each row compares the whole result, so a flag that is set without being asked for fails the row
// just as a wrong command does. For a usage error the exact text is compared, including which
// argument it names.
TEST(CommandLine, EachArgumentListGivesItsCommandOrAUsageError) {
  using K = Command::Kind;
  struct Row {
    std::vector<std::string> args;
    std::variant<Command, UsageError> expected;
  };
  // The flags are positional, in the order json, follow, noWait, and the program list stays empty.
  // For example, cmd(K::connect, false, false, true, "2") stands for connecting to "2" without
  // waiting.
  auto cmd = [](K kind, bool json = false, bool follow = false, bool noWait = false,
                std::optional<std::string> server = std::nullopt) {
    return Command{kind, json, follow, noWait, std::move(server), {}};
  };
  // Leaves the other fields at their defaults. An empty program is expected both when nothing
  // follows "--" and when "--" is absent, so in the row with a bare "firefox" that word is not
  // carried along.
  auto around = [](std::vector<std::string> program) {
    Command c;
    c.kind = K::withoutVpn;
    c.program = std::move(program);
    return c;
  };
  // Before a command, unknown options are tolerated and the first plain word decides, so
  // "--autostart --whatever" opens the window but "--autostart stray" is an error. After a
  // command, an unknown option is an error. "--" makes the next word a plain argument even if it
  // starts with dashes, and a lone "-" counts as a server name.
  const std::vector<Row> rows = {
      // the window, as ever: nothing, or options alone
      {{}, cmd(K::window)},
      {{"--autostart"}, cmd(K::window)},
      {{"--autostart", "--whatever"}, cmd(K::window)},
      {{"--autostart", "stray"}, UsageError{"неизвестная команда «stray»"}},
      {{"stauts"}, UsageError{"неизвестная команда «stauts»"}},
      {{""}, UsageError{"неизвестная команда «»"}},
      {{"--help"}, cmd(K::help)},
      {{"-h"}, cmd(K::help)},
      {{"--version"}, cmd(K::version)},
      {{"--version", "x"}, UsageError{"лишний аргумент «x»"}},
      // status
      {{"status"}, cmd(K::status)},
      {{"status", "--json"}, cmd(K::status, true)},
      {{"status", "--follow", "--json"}, cmd(K::status, true, true)},
      {{"status", "--no-wait"}, UsageError{"неизвестный параметр «--no-wait» команды status"}},
      {{"status", "now"}, UsageError{"лишний аргумент «now»"}},
      {{"status", "--help"}, cmd(K::help)},
      {{"STATUS"}, UsageError{"неизвестная команда «STATUS»"}},
      // connect
      {{"connect"}, cmd(K::connect)},
      {{"connect", "Lab"}, cmd(K::connect, false, false, false, "Lab")},
      {{"connect", "--no-wait", "2"}, cmd(K::connect, false, false, true, "2")},
      {{"connect", "--", "--odd-name"}, cmd(K::connect, false, false, false, "--odd-name")},
      {{"connect", "-"}, cmd(K::connect, false, false, false, "-")},
      {{"connect", "A", "B"}, UsageError{"лишний аргумент «B»"}},
      {{"connect", "--json"}, UsageError{"неизвестный параметр «--json» команды connect"}},
      // disconnect, servers
      {{"disconnect"}, cmd(K::disconnect)},
      {{"disconnect", "--no-wait"}, cmd(K::disconnect, false, false, true)},
      {{"disconnect", "Lab"}, UsageError{"лишний аргумент «Lab»"}},
      {{"servers"}, cmd(K::servers)},
      {{"servers", "--json"}, cmd(K::servers, true)},
      {{"servers", "--follow"}, UsageError{"неизвестный параметр «--follow» команды servers"}},
      // around the tunnel: only as the first argument, the program after "--" taken whole; without
      // one the launcher prints its usage line
      {{"--without-vpn", "--", "firefox", "--private-window", "--"}, around({"firefox", "--private-window", "--"})},
      {{"--without-vpn", "--", "sh", "-c", "curl https://example.org"}, around({"sh", "-c", "curl https://example.org"})},
      {{"--without-vpn", "--", "--help"}, around({"--help"})},
      {{"--without-vpn", "--"}, around({})},
      {{"--without-vpn"}, around({})},
      {{"--without-vpn", "firefox"}, around({})},
      {{"--autostart", "--without-vpn", "--", "firefox"}, UsageError{"неизвестная команда «firefox»"}},
      {{"--without-vpn=firefox"}, cmd(K::window)},
      {{"--WITHOUT-VPN", "--", "firefox"}, UsageError{"неизвестная команда «firefox»"}},
  };
  for (const Row& row : rows) EXPECT_EQ(parseCommandLine(row.args), row.expected) << joined(row.args);
}

TEST(CommandLine, HelpNamesEveryCommandAndExitStatus) {
  const std::string help = helpText("quenmarrow-vpn");
  for (const char* word : {"status [--json] [--follow]", "connect [СЕРВЕР] [--no-wait]", "disconnect [--no-wait]",
                           "servers [--json]", "--without-vpn -- КОМАНДА [АРГУМЕНТЫ…]", "--version", "--help"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  // The spaces around the digit make it match as a column of its own, so a digit inside a word or
  // a longer number is not enough.
  for (const char* status : {"  0 ", "  1 ", "  2 ", "  3 "}) EXPECT_NE(help.find(status), std::string::npos) << status;
  // rfind() with position 0 can match only at the very start, so the version text has to begin
  // with the program name and a space.
  EXPECT_EQ(versionText().rfind("quenmarrow-vpn ", 0), 0u);
}

// feed() returns the lines completed by a chunk and keeps the unfinished part for the next one;
// finish() hands out what is left without a newline, or nothing. So "a\nb\n" followed by "c" gives
// two lines and the rest "c". Once a bound is exceeded, no rest is given.
TEST(InstanceFraming, ChunksBecomeLinesWithinTheBounds) {
  struct Row {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
    bool overflowed;
  };
  // The bound is inclusive and leaves out the newline: a line of exactly kMaxInstanceLine
  // characters passes and one more overflows, whether the extra character comes in the same chunk
  // or the next.
  const std::string longest(kMaxInstanceLine, 'x');
  // Empty lines are kept, which the last row uses to reach the limit on the whole connection: the
  // permitted number of newlines gives as many empty lines, and the one byte after them sets the
  // overflow without adding a line.
  const std::vector<Row> rows = {
      {{"focus\n"}, {"focus"}, std::nullopt, false},
      {{"fo", "cus\n"}, {"focus"}, std::nullopt, false},
      {{"a\nb\n", "c"}, {"a", "b"}, "c", false},
      {{"\n\n"}, {"", ""}, std::nullopt, false},
      {{longest + "\n"}, {longest}, std::nullopt, false},
      {{longest + "y\n"}, {}, std::nullopt, true},
      {{longest, "y"}, {}, std::nullopt, true},
      // many short lines, more bytes than any peer needs
      {{std::string(kMaxInstanceBytesPerConnection, '\n'), "\n"}, std::vector<std::string>(kMaxInstanceBytesPerConnection, ""),
       std::nullopt, true},
  };
  // The reader carries its partial line, byte count and overflow state from one feed() to the
  // next, so each row needs a new one.
  for (const Row& row : rows) {
    InstanceLineReader reader;
    std::vector<std::string> lines;
    for (const auto& c : row.chunks)
      for (auto& l : reader.feed(c)) lines.push_back(std::move(l));
    // Some rows hold very long chunks; the first 20 characters are enough to recognise the row in
    // a failure message.
    EXPECT_EQ(lines, row.lines) << row.chunks.front().substr(0, 20);
    EXPECT_EQ(reader.overflowed(), row.overflowed) << row.chunks.front().substr(0, 20);
    EXPECT_EQ(reader.finish(), row.rest) << row.chunks.front().substr(0, 20);
  }
}

TEST(InstanceMessages, EachLineIsARequestOrARefusalThatSaysWhy) {
  using K = InstanceRequest::Kind;
  // The string alternative holds the reason for the refusal.
  struct Row {
    std::string line;
    std::variant<InstanceRequest, std::string> expected;
  };
  // A default request stands for "focus", which is the only bare word accepted and may have blanks
  // or a carriage return around it. In JSON, "wait" is true when left out. A field is refused
  // where the command has no use for it: "server" with disconnect, "wait" with status. A server of
  // the wrong type gets the same refusal as a misplaced one.
  const std::vector<Row> rows = {
      {"focus", InstanceRequest{}},
      {" focus\r", InstanceRequest{}},
      {"FOCUS", std::string("malformed message")},
      {R"({"command": "status"})", InstanceRequest{K::status, "", true}},
      {R"({"command": "follow"})", InstanceRequest{K::follow, "", true}},
      {R"({"command": "servers"})", InstanceRequest{K::servers, "", true}},
      {R"({"command": "connect", "server": "Лаб", "wait": false})", InstanceRequest{K::connect, "Лаб", false}},
      {R"({"command": "disconnect", "wait": true})", InstanceRequest{K::disconnect, "", true}},
      {R"({"command": "disconnect", "server": "x"})", std::string("unexpected field: server")},
      {R"({"command": "status", "wait": false})", std::string("unexpected field: wait")},
      {R"({"command": "connect", "server": 7})", std::string("unexpected field: server")},
      {R"({"command": "reboot"})", std::string("unknown command")},
      {R"({"command": 1})", std::string("message without a command")},
      {R"({})", std::string("message without a command")},
      {R"(["status"])", std::string("malformed message")},
      {"{\"command\": \"status\"", std::string("malformed message")},
      {"\xff\xfe", std::string("malformed message")},
      {R"({"command": "connect", "server": ")" + std::string(600, 'a') + "\"}", std::string("server name too long")},
  };
  for (const Row& row : rows) EXPECT_EQ(parseInstanceRequest(row.line), row.expected) << row.line;
}

// Ties encoder and parser together, so a change to one side of the format alone fails here. The
// name with commas, Cyrillic letters and quotes shows that the escaping survives the round trip.
TEST(InstanceMessages, WhatTheCommandLineSendsReadsBackTheSame) {
  using K = InstanceRequest::Kind;
  for (const InstanceRequest& r : {InstanceRequest{}, InstanceRequest{K::status, "", true}, InstanceRequest{K::follow, "", true},
                                   InstanceRequest{K::servers, "", true}, InstanceRequest{K::connect, "", true},
                                   InstanceRequest{K::connect, "NL, 10.0.0.1, Лаб \"1\"", false},
                                   InstanceRequest{K::disconnect, "", false}}) {
    const std::string line = encodeInstanceRequest(r);
    ASSERT_EQ(line.back(), '\n');
    // The final newline is the frame, which the line reader removes before a message is parsed, so
    // it is cut off here as well.
    EXPECT_EQ(parseInstanceRequest(line.substr(0, line.size() - 1)), (std::variant<InstanceRequest, std::string>(r))) << line;
  }
  // The newline inside the error must be escaped; sent raw, it would split the reply into two
  // lines on the socket.
  EXPECT_EQ(instanceErrorReply(3, "a\nb"), "{\"ok\":false,\"exit\":3,\"error\":\"a\\nb\"}\n");
}

TEST(StatusReport, TheLineSaysWhatTheHomeScreenShows) {
  struct Row {
    StatusReport report;
    std::string line;
    std::string json;
  };
  // The arguments follow the order of the report's fields in the JSON text, with the server and
  // the error absent unless given.
  auto make = [](VpnState state, std::optional<std::string> server = std::nullopt, bool silent = false, bool lost = false,
                 std::optional<std::string> error = std::nullopt) {
    StatusReport r;
    r.state = state;
    r.server = std::move(server);
    r.silent = silent;
    r.lost = lost;
    r.error = std::move(error);
    return r;
  };
  // The readable line joins the state, the server and the message with dashes and leaves out what
  // is absent. The last row shows where the two forms differ: the newline in the error becomes a
  // space in the line, so that one report stays one line, while the JSON keeps it as an escape.
  const std::vector<Row> rows = {
      {make(VpnState::disconnected), "Отключено", R"({"state":"disconnected","server":null,"silent":false,"lost":false,"error":null})"},
      {make(VpnState::connecting, "NL, Lab"), "Подключение… — NL, Lab",
       R"({"state":"connecting","server":"NL, Lab","silent":false,"lost":false,"error":null})"},
      {make(VpnState::connected, "Lab"), "Подключено — Lab",
       R"({"state":"connected","server":"Lab","silent":false,"lost":false,"error":null})"},
      {make(VpnState::connected, "Lab", true), "Подключено — Lab — Сервер не отвечает. Проверьте интернет или выберите другой сервер.",
       R"({"state":"connected","server":"Lab","silent":true,"lost":false,"error":null})"},
      {make(VpnState::connecting, std::nullopt, false, true),
       "Подключение… — Соединение потеряно. Интернет заблокирован до переподключения.",
       R"({"state":"connecting","server":null,"silent":false,"lost":true,"error":null})"},
      {make(VpnState::error, "Lab", false, false, "awg-quick: no\nsuch"), "Ошибка — Lab — awg-quick: no such",
       R"({"state":"error","server":"Lab","silent":false,"lost":false,"error":"awg-quick: no\nsuch"})"},
  };
  // Each report is checked three ways: as text, as JSON and read back from that JSON. Comparing
  // the dumped string also fixes the order of the keys, not only their values.
  for (const Row& row : rows) {
    EXPECT_EQ(statusLine(row.report), row.line);
    EXPECT_EQ(toJson(row.report).dump(), row.json);
    EXPECT_EQ(statusFromJson(nlohmann::json::parse(row.json)), row.report) << row.json;
  }
  // A state name that is not known must throw rather than turn into some default state.
  EXPECT_THROW(statusFromJson(nlohmann::json::parse(R"({"state":"up","server":null,"silent":false,"lost":false,"error":null})")),
               nlohmann::json::exception);
}

TEST(ServerNames, AServerIsFoundByItsIdOrItsNameAndAMistakeListsTheCloseOnes) {
  // The ids 1 and 12 share a digit and two servers share "Berlin", which lets the rows below tell
  // an exact match from a partial one.
  const std::vector<Server> servers = {Server(1, "Lab", std::nullopt, "NL", "Амстердам", "10.0.0.1"),
                                       Server(2, "DE-1", "Berlin"), Server(12, "DE-2", "Berlin")};
  struct Row {
    std::string query;
    std::optional<int64_t> found;
    std::vector<std::string> close;
  };
  // An id has to match in full, so "1" finds server 1 and never 12. Names match without regard to
  // case, Cyrillic included, either by the short name or by the full displayed one. "berlin" is
  // only a part of two names, so nothing is chosen and both are offered as close; an empty query
  // offers none.
  const std::vector<Row> rows = {
      {"1", 1, {}},
      {"12", 12, {}},
      {"lab", 1, {}},
      {"Амстердам, 10.0.0.1, Lab", 1, {}},
      {"амстердам, 10.0.0.1, LAB", 1, {}},
      {"Berlin, DE-1", 2, {}},
      {"DE-3", std::nullopt, {"Berlin, DE-1", "Berlin, DE-2"}},
      {"berlin", std::nullopt, {"Berlin, DE-1", "Berlin, DE-2"}},
      {"Tokyo", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const Row& row : rows) {
    const ServerMatch m = matchServer(servers, row.query);
    // The id is read only when a server was found, so a miss compares as nullopt.
    EXPECT_EQ(m.server ? std::optional<int64_t>(m.server->id()) : std::nullopt, row.found) << row.query;
    EXPECT_EQ(m.close, row.close) << row.query;
  }
  EXPECT_EQ(unknownServerText("DE-3", {"Berlin, DE-1", "Berlin, DE-2"}),
            "Сервер «DE-3» не найден. Похожие: Berlin, DE-1, Berlin, DE-2");
  EXPECT_EQ(unknownServerText("Tokyo", {}), "Сервер «Tokyo» не найден");
  EXPECT_EQ(selectedServer(servers, 12)->id(), 12);
  // No server has the id 7, so the first in the list is taken; only an empty list gives no server
  // at all.
  EXPECT_EQ(selectedServer(servers, 7)->id(), 1);
  EXPECT_FALSE(selectedServer({}, 1));
}

}  // namespace
}  // namespace qm::cli
