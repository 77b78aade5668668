// The program's command line, as one table: each entry a word (a command, or an option that
// stands alone), the options it takes and whether it takes a server. parseCommandLine reads the
// arguments after the program name; the help text is made from the same table, so the two
// never disagree.
//
// No arguments, or options alone (such as --autostart, which the window's start-up reads), start
// the window as ever: parse gives Command::Kind::window. A word that is no command is a usage
// error, so that a mistyped command never starts a window instead.
//
// Adding a command: one row in kCommands (command_line.cc), a Kind, and its handling in
// command_runner.cc; an option: one row in the command's flag list, pointing at a Command field.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::cli {

// Exit statuses, as --help and the manual page tell them.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotSignedIn = 3;
inline constexpr const char* kNotSignedIn = "Вход не выполнен: войдите в окне клиента";

struct Command {
  enum class Kind { window, help, version, status, connect, disconnect, servers, withoutVpn };
  Kind kind = Kind::window;
  bool json = false;
  bool follow = false;
  bool noWait = false;
  std::optional<std::string> server;
  // withoutVpn: what follows "--", taken as it is (its own options and "--" included); empty
  // when nothing follows or "--" is missing, which the launcher answers with its usage line.
  std::vector<std::string> program;
  bool operator==(const Command&) const = default;
};

struct UsageError {
  std::string message;  // one line, without the program name
  bool operator==(const UsageError&) const = default;
};

std::variant<Command, UsageError> parseCommandLine(const std::vector<std::string>& arguments);

// What --help prints, ending with a line feed; `program` is the name the user typed.
std::string helpText(const std::string& program);
// What --version prints: "quenmarrow-vpn <version>-<build number>" and a line feed.
std::string versionText();

}  // namespace qm::cli
