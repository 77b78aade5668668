// UpdateService against real parts: `which`, `pkexec`, `dpkg` and `rpm` as recording fakes on
// PATH, the real HTTP client against the local control server (TLS with a test CA for the
// package downloads), and the real single-instance guard.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/process_exit.h"
#include "app/services/update_service.h"
#include "app/single_instance.h"
#include "platform/files/own_files.h"
#include "platform/http/http_client.h"
#include "platform/info/package_info.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "tests/support/control_server_process.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using Json = nlohmann::ordered_json;
using test::ControlServerProcess;
using test::FakePrograms;
using test::LoopTest;
using test::TempDir;

// A `which` that finds exactly the given programs.
void machineWith(FakePrograms& fakes, const std::vector<std::string>& programs) {
  // Each name brings its own leading blank, so dpkg and rpm give "for p in dpkg rpm; do". With no
  // programs the list is empty, which the shell accepts: the loop runs zero times and the script
  // ends with 1. The names go in unquoted, so they must be plain words.
  std::string found;
  for (auto& p : programs) found += " " + p;
  fakes.script("which", "for p in" + found + "; do [ \"$1\" = \"$p\" ] && exit 0; done; exit 1");
}

// Starts the task by hand and reads its result at once, without a loop. This needs a task that is
// finished when start() returns.
std::string runningVersion() {
  auto t = PackageInfo::builtIn().get();
  t.start();
  return t.result().version;
}

// ---------------------------------------------------------------------------------------------

TEST(UpdateVersionCompare, FirstThreeNumericPositionsDecide) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  // Each side is cut at its first "+" and split at the dots, then up to three pieces are read as
  // whole numbers, with 0 for a missing or unreadable one. So "1.3.1-beta" reads as 1.3.0, which
  // equals the local version and is not newer, while "0X0A.0.0" reads as 10.0.0 and beats 9.0.0.
  // Several pairs stand in both directions, because equal versions must give false either way.
  const Case cases[] = {
      {"1.0.10", "1.0.9", true},
      {"1.0.9", "1.0.10", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.3.9", "1.2.3", false},   // the fourth position is ignored
      {"2.0.0+7", "2.0.0", false},   // a build suffix does not count
      {"2.0.1+7", "2.0.0", true},
      {"1.3.0-beta", "1.2.9", true},  // "0-beta" counts as 0
      {"1.3.1-beta", "1.3.0", false},  // "1-beta" is not a number either
      {"abc", "0.0.1", false},
      {"2", "1.9.9", true},
      {"10.0.0", "9.9.9", true},     // by number, not by text
      {"1.0.0", "1.0.0", false},
      {" 1 . 2 . 4 ", "1.2.3", true},  // blanks around pieces
      {"1.+3.0", "1.2.0", false},      // the part before the first "+" is "1."
      {"1.-1.0", "1.0.0", false},      // a leading minus makes it smaller
      {"1.0.-0", "1.0.0", false},
      {"0x10.0.0", "15.9.9", true},    // hexadecimal pieces
      {"0X0A.0.0", "9.0.0", true},
      {"-0x1.0.0", "0.0.0", false},
      {"0x.0.1", "0.0.0", true},       // "0x" alone is not a number: 0.0.1
      {"1..2", "1.0.1", true},         // an empty piece is 0
      {"", "0.0.1", false},
      {"99999999999999999999.0.0", "1.0.0", false},  // out of range counts as 0
      {"1.2.3", "1.2.3+99", false},
  };
  // EXPECT rather than ASSERT lets the loop go through the whole table, and the message names the
  // pair that failed.
  for (const Case& c : cases)
    EXPECT_EQ(UpdateService::_isNewer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

TEST(UpdatePackageExtension, LastPieceAfterItsLastDotInLowerCase) {
  // The last dot is not the whole rule: app.tar.gz keeps "tar.gz", while app-1.2.3.x86_64.rpm
  // gives only "rpm". The map is keyed by the address, so a second entry for the same address
  // would be dropped without a word.
  const std::map<std::string, std::string> cases = {
      {"https://h/pkg/app.deb", "deb"},
      {"https://h/pkg/app.DEB", "deb"},
      {"https://h/pkg/App.Rpm", "rpm"},
      {"https://h/pkg/app.tar.gz", "tar.gz"},
      {"https://h/pkg/app-1.2.3.x86_64.rpm", "rpm"},
      {"https://h/pkg/app.rpm?v=2", "rpm?v=2"},  // the query stays in the extension
      {"https://h/pkg/app.deb#top", "deb#top"},
      {"https://h/pkg.d/app", "app"},            // no "." in the last piece: the whole piece
      {"https://h/pkg/", ""},
      {"app.deb", "deb"},
  };
  for (const auto& [url, ext] : cases) EXPECT_EQ(UpdateService::packageExtension(url), ext) << url;
}

// ---------------------------------------------------------------------------------------------

class UpdateResolveUrlTest : public LoopTest {
 protected:
  FakePrograms _fakes{{"which"}};
};

TEST_F(UpdateResolveUrlTest, PicksTheMemberOfThisMachinesPackageManager) {
  struct Case {
    std::vector<std::string> programs;
    const char* answer;
    std::string url;
  };
  const std::vector<Case> cases = {
      {{"dpkg"}, R"({"linux": {"deb": "https://h/a.deb", "rpm": "https://h/a.rpm", "url": "https://h/a"}})", "https://h/a.deb"},
      {{}, R"({"linux": {"deb": "https://h/a.deb", "rpm": "https://h/a.rpm", "url": "https://h/a"}})", "https://h/a"},
      {{"rpm"}, R"({"linux": {"deb": "https://h/a.deb", "rpm": "https://h/a.rpm", "url": "https://h/a"}})", "https://h/a.rpm"},
      {{"dpkg", "rpm"}, R"({"linux": {"deb": "https://h/a.deb", "rpm": "https://h/a.rpm"}})", "https://h/a.deb"},
      // a machine never takes the other manager's package
      {{"rpm"}, R"({"linux": {"deb": "https://h/a.deb", "url": "https://h/a"}})", "https://h/a"},
      {{"dpkg"}, R"({"linux": {"rpm": "https://h/a.rpm", "url": "https://h/a"}})", "https://h/a"},
      {{"dpkg"}, R"({"linux": {"rpm": "https://h/a.rpm"}})", ""},
      // an empty "deb" is taken as it is, so "url" is never reached
      {{"dpkg"}, R"({"linux": {"deb": "", "url": "https://h/a"}})", ""},
      {{"dpkg"}, R"({"linux": {"deb": null, "url": "https://h/a"}})", "https://h/a"},
      {{}, R"({"linux": {"url": 5}})", "5"},
      {{}, R"({"linux": {"url": null}})", ""},
      {{}, R"({"linux": "https://h/a"})", ""},
      {{}, R"({"windows": {"url": "https://h/a"}})", ""},
      {{}, R"([1, 2])", ""},
  };
  // One service goes through all the cases while the machine changes under it, so the package
  // manager has to be looked up again for each answer and not remembered.
  UpdateService service;
  for (const Case& c : cases) {
    machineWith(_fakes, c.programs);
    // The text "(failed)" equals none of the expected addresses, so a task that fails cannot pass
    // for one that gave an empty address.
    EXPECT_EQ(run(service.resolveUrl(Json::parse(c.answer))).value_or("(failed)"), c.url) << c.answer;
  }
}

TEST_F(UpdateResolveUrlTest, AsksWhichForDpkgThenRpm) {
  UpdateService service;
  machineWith(_fakes, {"rpm"});
  // Two layers of optional meet here: the outer one, from run, is empty when the task failed, and
  // the inner one is empty when no manager was found. Putting "(failed)" in for the outer one
  // keeps the two apart.
  EXPECT_EQ(run(UpdateService::_linuxPkgManager()).value_or("(failed)"), std::optional<std::string>("rpm"));
  using Calls = std::vector<std::vector<std::string>>;
  EXPECT_EQ(_fakes.calls(), (Calls{{"which", "dpkg"}, {"which", "rpm"}}));
  // The record would otherwise still hold the two calls of the first lookup.
  _fakes.clearCalls();
  machineWith(_fakes, {"dpkg", "rpm"});
  EXPECT_EQ(run(UpdateService::_linuxPkgManager()).value_or("(failed)"), std::optional<std::string>("dpkg"));
  // Finding dpkg ends the search, so rpm is not asked about although it is there.
  EXPECT_EQ(_fakes.calls(), (Calls{{"which", "dpkg"}}));
  machineWith(_fakes, {});
  EXPECT_EQ(run(UpdateService::_linuxPkgManager()).value_or("(failed)"), std::nullopt);
}

// A number under "deb" makes the task fail, although a usable "url" stands beside it. This differs
// from a number under "url", which the table above expects as the text "5".
TEST_F(UpdateResolveUrlTest, PackageMemberThatIsNotATextFails) {
  machineWith(_fakes, {"dpkg"});
  UpdateService service;
  EXPECT_TRUE(runExpectingFailure(service.resolveUrl(Json::parse(R"({"linux": {"deb": 7, "url": "https://h/a"}})"))));
}

// ---------------------------------------------------------------------------------------------

class UpdateCheckTest : public LoopTest {
 protected:
  // The order counts: the data file must be there before the server starts, and the server must be
  // up before its address can go into the environment. The checks below make their service only
  // after that.
  void SetUp() override {
    LoopTest::SetUp();
    test::writeFile(_dir / "data.json", R"({"app_version": {"linux": {"version": "0.0.1", "url": ""}}})");
    ControlServerProcess::Options o;
    o.dataFile = _dir / "data.json";
    _server = std::make_unique<ControlServerProcess>(o);
    ASSERT_TRUE(_server->started());
    const char* old = std::getenv("QUENMARROW_API_URL");
    // Copied into a string at once, as the pointer from getenv may no longer be valid after the
    // setenv below.
    if (old) _oldApiUrl = old;
    setenv("QUENMARROW_API_URL", _server->apiUrl.c_str(), 1);
    machineWith(_fakes, {"dpkg"});
  }
  // Puts the variable back as it was found, including not being set at all, so that later tests in
  // this process do not ask a server that is gone.
  void TearDown() override {
    if (_oldApiUrl)
      setenv("QUENMARROW_API_URL", _oldApiUrl->c_str(), 1);
    else
      unsetenv("QUENMARROW_API_URL");
    LoopTest::TearDown();
  }
  // The next version answer, as the server sends it.
  void answerOnce(const std::string& body) {
    // The raw member carries the body as it is, which a case such as "not json" needs. With times
    // at 1 the answer serves a single request, so each case must queue its own before it checks.
    _server->addScenario({{"method", "GET"},
                          {"path", "/app-version"},
                          {"status", 200},
                          {"raw", body},
                          {"content_type", "application/json"},
                          {"times", 1}});
  }
  // Makes a new service each time, so a changed environment between two checks is met by a fresh
  // one. A failed task is reported as a test failure and then returned as no update, which
  // flattens the two optionals into one.
  std::optional<AppUpdate> check() {
    UpdateService service;
    auto result = run(service.checkForUpdate());
    EXPECT_TRUE(result.has_value()) << "the check never fails";
    return result.value_or(std::nullopt);
  }

  // Declared before the server, so it is destroyed after it: the data file stays in place for as
  // long as the server object lives.
  TempDir _dir;
  FakePrograms _fakes{{"which"}};
  std::unique_ptr<ControlServerProcess> _server;
  std::optional<std::string> _oldApiUrl;
};

TEST_F(UpdateCheckTest, OffersANewerVersionWithThePackageOfThisMachine) {
  ASSERT_EQ(runningVersion(), "1.0.0") << "the cases below assume the default build version";
  struct Case {
    std::string body;
    std::optional<std::string> version;  // none: no update
    std::string url;
  };
  // With 1.0.0 running, "1.0.0+9" is no update because the suffix is cut off, and the number 2 is
  // taken as the version "2". The scheme must be https in any case of letters, and the address
  // comes back as it was written. A "deb" of 12 makes resolveUrl fail, which the check turns into
  // no update instead of passing it on.
  const std::vector<Case> cases = {
      {R"({"linux": {"version": "2.0.1+7", "deb": "https://h/a.deb", "url": "https://h/a"}, "windows": {}})", "2.0.1+7", "https://h/a.deb"},
      {R"({"linux": {"version": 2, "deb": "https://h/a.deb"}})", "2", "https://h/a.deb"},
      {R"({"linux": {"version": "1.1", "deb": "HTTPS://h/a.deb"}})", "1.1", "HTTPS://h/a.deb"},
      {R"({"linux": {"version": "1.0.0+9", "deb": "https://h/a.deb"}})", std::nullopt, ""},
      {R"({"linux": {"version": "0.9.9", "deb": "https://h/a.deb"}})", std::nullopt, ""},
      {R"({"linux": {"version": "abc", "deb": "https://h/a.deb"}})", std::nullopt, ""},
      {R"({"linux": {"version": "2.0.0", "deb": "http://h/a.deb"}})", std::nullopt, ""},
      {R"({"linux": {"version": "2.0.0", "deb": "", "url": "https://h/a"}})", std::nullopt, ""},
      {R"({"linux": {"version": "2.0.0", "url": ""}})", std::nullopt, ""},
      {R"({"linux": {"version": "2.0.0", "deb": 12, "url": "https://h/a"}})", std::nullopt, ""},
      {R"({"linux": {"version": "2.0.0", "url": "ftp://h/a.deb"}})", std::nullopt, ""},
      {R"({"linux": {"version": null, "deb": "https://h/a.deb"}})", std::nullopt, ""},
      {R"({"linux": {"deb": "https://h/a.deb"}})", std::nullopt, ""},
      {R"({"linux": "2.0.0"})", std::nullopt, ""},
      {R"({"windows": {"version": "2.0.0", "url": "https://h/a"}})", std::nullopt, ""},
      {R"(["linux"])", std::nullopt, ""},
      {R"(not json)", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    answerOnce(c.body);
    auto update = check();
    // ASSERT, because the lines below read c.version, which is empty in the cases without an
    // update.
    ASSERT_EQ(update.has_value(), c.version.has_value()) << c.body;
    if (update) {
      EXPECT_EQ(update->version, *c.version) << c.body;
      EXPECT_EQ(update->url, c.url) << c.body;
    }
  }
}

TEST_F(UpdateCheckTest, AsksWithoutTokenAndProbesTheMachineEvenWhenNotNewer) {
  answerOnce(R"({"linux": {"version": "0.0.1", "deb": "https://h/a.deb"}})");
  EXPECT_FALSE(check());
  // One call is enough because the fixture's machine has dpkg, the first program asked for. A
  // second call would mean that rpm was looked for as well.
  EXPECT_EQ(_fakes.callsOf("which").size(), 1u) << "which dpkg runs before the comparison";
  const auto requests = _server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  // The scenarios name the path without the API prefix, while the record holds the full path that
  // was asked for.
  EXPECT_EQ(requests[0]["path"], "/api/v1/app-version");
  EXPECT_EQ(requests[0]["query"], "");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization")) << requests[0]["headers"].dump();
}

// Where an answer is sent, it offers 9.0.0 with a good https address, so nothing but the failure
// itself can explain that there is no update.
TEST_F(UpdateCheckTest, EveryFailureMeansNoUpdate) {
  // An error status.
  _server->addScenario({{"path", "/app-version"},
                        {"status", 500},
                        {"body", {{"linux", {{"version", "9.0.0"}, {"url", "https://h/a"}}}}},
                        {"times", 1}});
  EXPECT_FALSE(check());
  // `which` cannot be started: only the fake directory, without it, is on PATH.
  answerOnce(R"({"linux": {"version": "9.0.0", "url": "https://h/a"}})");
  _fakes.remove("which");
  // A copy, since setenv replaces the value that getenv points to. The path is put back right
  // after the check, before the next part runs.
  const std::string path = std::getenv("PATH");
  setenv("PATH", _fakes.binDir().c_str(), 1);
  EXPECT_FALSE(check());
  setenv("PATH", path.c_str(), 1);
  // Nobody listens at the address.
  setenv("QUENMARROW_API_URL", "http://127.0.0.1:9/api/v1", 1);
  EXPECT_FALSE(check());
}

// ---------------------------------------------------------------------------------------------

class UpdateDownloadTest : public LoopTest {
 protected:
  // The certificates must be made before the server that uses them, and TLS is needed because the
  // downloads take only https. The small file serves the complete transfers. The 4 MiB one leaves
  // time to cancel in the middle.
  void SetUp() override {
    LoopTest::SetUp();
    _certs = test::makeTestCertificates(_certDir.path());
    test::writeFile(_files / "app.deb", payload(300 * 1024));
    test::writeFile(_files / "big.rpm", payload(4 * 1024 * 1024));
    ControlServerProcess::Options o;
    o.filesDir = _files.path();
    o.tls = _certs;
    _server = std::make_unique<ControlServerProcess>(o);
    ASSERT_TRUE(_server->started());
    // Far from any real clock, and apart for every test process.
    _clock = 4'000'000'000'000LL + static_cast<long long>(getpid()) * 1000;
  }
  void TearDown() override {
    // Goes through each name that target() gave out, whether or not a file was made there, so a
    // test that stopped early leaves nothing in the shared temporary directory.
    for (const auto& p : _made) removeQuietly(p);
    LoopTest::TearDown();
  }
  // The content can be computed again, so a test needs no stored copy to compare with. The i /
  // 1024 term shifts the pattern by one letter for each KiB: byte 0 is 'a', byte 1 is 'h', and
  // byte 1024 is 't' (7169 mod 26 is 19) where it would be 's' without the term.
  static std::string payload(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
    return s;
  }
  // Without the test CA the service is left with the system's own. The clock is read through this
  // at the time of each call, so a later change of _clock reaches a service that already exists,
  // and the service must not outlive the fixture.
  UpdateService service(bool trustTestCa = true) {
    UpdateServiceOptions o;
    if (trustTestCa) o.caFile = _certs.caFile;
    o.now = [this] { return _clock; };
    return UpdateService(o);
  }
  AppUpdate update(const std::string& fileAndQuery) {
    return AppUpdate{"2.0.0", _server->origin + "/files/" + fileAndQuery};
  }
  // The name a download at the present clock gets; removed after the test.
  std::string target(const std::string& extension) {
    // Mirrors the name that the service builds, with a query kept as part of the extension:
    // "deb?chunked=1" ends the name with ".deb?chunked=1". Call it after moving the clock and
    // before the download, since the name holds the present clock.
    std::string p = tempDir() + "/quenmarrow-update-" + std::to_string(_clock) + "." + extension;
    _made.push_back(p);
    return p;
  }
  // lstat looks at the entry itself, so a link that points nowhere still counts as existing.
  static bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  TempDir _certDir;
  TempDir _files;
  test::TestCertificates _certs;
  std::unique_ptr<ControlServerProcess> _server;
  long long _clock = 0;
  std::vector<std::string> _made;
};

TEST_F(UpdateDownloadTest, StreamsIntoANewFileReportingProgressOnlyWithAKnownLength) {
  struct Case {
    std::string query;
    bool progress;
  };
  // The plain file comes with its length, so progress can be worked out. The two queries make the
  // server leave the length out, and then no report may come at all.
  for (const Case& c : {Case{"", true}, Case{"?nolength=1", false}, Case{"?chunked=1", false}}) {
    // Small steps suffice: the clocks of two test processes lie at least 1000 apart, and the three
    // rounds move this one by 30 in total.
    _clock += 10;
    std::vector<double> reports;
    auto svc = service();
    const std::string expected = target("deb" + c.query);
    auto path = run(svc.downloadUpdate(update("app.deb" + c.query), CancelToken(), [&](double p) { reports.push_back(p); }));
    ASSERT_TRUE(path) << c.query;
    EXPECT_EQ(*path, expected);
    EXPECT_EQ(test::readFile(*path), payload(300 * 1024)) << c.query;
    struct stat st {};
    ASSERT_EQ(lstat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a package only its user can change";
    if (!c.progress) {
      EXPECT_TRUE(reports.empty()) << c.query << ": " << reports.size() << " reports";
      continue;
    }
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_GT(reports[i], 0.0);
      EXPECT_LE(reports[i], 1.0);
      // Two equal reports in a row are allowed, but going back is not.
      if (i) {
        EXPECT_GE(reports[i], reports[i - 1]);
      }
    }
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
  }
  // The download host was asked with GET and nothing that identifies the user.
  for (const auto& r : _server->requests()) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_FALSE(r["headers"].contains("authorization"));
  }
}

TEST_F(UpdateDownloadTest, CancelEndsTheTransferAndRemovesThePartialFile) {
  CancelToken token;
  std::vector<double> reports;
  auto svc = service();
  const std::string partial = target("rpm?slow=100");
  // The task is kept and started by hand instead of through run, because the test has to act while
  // it is still going. The token and the reports are declared before it and so outlive it.
  auto task = svc.downloadUpdate(update("big.rpm?slow=100"), token, [&](double p) { reports.push_back(p); });
  task.start();
  // A first report means that part of the package has arrived, so the cancel below hits a transfer
  // in progress and not one that has yet to begin.
  ASSERT_TRUE(waitUntil([&] { return !reports.empty(); }, 10000));
  EXPECT_TRUE(exists(partial)) << "the file fills while the package arrives";
  token.cancel();
  ASSERT_TRUE(waitUntil([&] { return task.done(); }, 10000));
  try {
    // Reading the result rethrows the failure of the task. It is caught by hand because the kind
    // of the error matters, not just its type.
    task.result();
    ADD_FAILURE() << "a cancelled download gave a file";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled) << e.what();
  }
  EXPECT_FALSE(exists(partial));
  EXPECT_LT(reports.back(), 1.0);
}

TEST_F(UpdateDownloadTest, AnExistingFileOrLinkAtTheTargetFailsTheDownloadAndStaysAsItWas) {
  test::TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  test::writeFile(victim, "not yours");

  const std::string file = target("deb");
  test::writeFile(file, "mine");
  auto svc = service();
  // The unchanged content proves two things: the download did not open the file for writing over
  // it, and its clean-up after the failure did not remove a file that it had not made.
  EXPECT_TRUE(runExpectingFailure(svc.downloadUpdate(update("app.deb"), CancelToken(), nullptr)));
  EXPECT_EQ(test::readFile(file), "mine");

  _clock += 1;
  const std::string link = target("deb");
  // The link leads to a real file that can be written, so a download that followed it would
  // succeed and overwrite that file.
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_TRUE(runExpectingFailure(svc.downloadUpdate(update("app.deb"), CancelToken(), nullptr)));
  struct stat st {};
  // lstat again, because stat would follow the link and describe the file behind it.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::readFile(victim), "not yours");
}

TEST_F(UpdateDownloadTest, ASecondDownloadAfterAFailureWritesANewFile) {
  auto svc = service();
  const std::string first = target("deb");
  // Serves one request only, so the second download gets the real file from the same address.
  _server->addScenario({{"path", "/files/app.deb"}, {"status", 503}, {"times", 1}});
  auto failure = runExpectingFailure(svc.downloadUpdate(update("app.deb"), CancelToken(), nullptr));
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::BadResponse);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an HTTP failure: " << e.what();
  }
  EXPECT_FALSE(exists(first)) << "a failed download leaves nothing behind";

  // Moves on to a new name. Together with the last check this shows that the second download did
  // not go back to the name of the failed one.
  _clock += 1;
  const std::string second = target("deb");
  auto path = run(svc.downloadUpdate(update("app.deb"), CancelToken(), nullptr));
  EXPECT_EQ(path, second);
  EXPECT_TRUE(exists(second));
  EXPECT_FALSE(exists(first));
}

TEST_F(UpdateDownloadTest, OnlyVerifiedHttpsAllTheWay) {
  // The system's CAs do not know the test CA: the certificate is checked, never waved through.
  auto untrusting = service(false);
  const std::string unverified = target("deb");
  auto failure = runExpectingFailure(untrusting.downloadUpdate(update("app.deb"), CancelToken(), nullptr));
  EXPECT_TRUE(failure);
  EXPECT_FALSE(exists(unverified));

  // A redirect from the https host to plain http fails, and the plain host is never asked.
  test::TempDir plainFiles;
  test::writeFile(plainFiles / "app.deb", "plain");
  ControlServerProcess::Options o;
  o.filesDir = plainFiles.path();
  // Started without certificates, so its origin is plain http. It really has the file: a client
  // that followed the redirect would end with a complete download and fail the test.
  ControlServerProcess plain(o);
  ASSERT_TRUE(plain.started());
  _server->addScenario({{"path", "/files/app.deb"},
                        {"status", 302},
                        {"headers", {{"Location", plain.origin + "/files/app.deb?marker=1"}}}});
  _clock += 1;
  const std::string redirected = target("deb");
  auto svc = service();
  failure = runExpectingFailure(svc.downloadUpdate(update("app.deb"), CancelToken(), nullptr));
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    // Which kind a refused redirect gets is left open. Only Cancelled is ruled out, since nobody
    // cancelled.
    EXPECT_NE(e.kind(), HttpError::Kind::Cancelled) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an HTTP failure: " << e.what();
  }
  EXPECT_FALSE(exists(redirected));
  // The empty record is the real proof: the redirect was refused before any request went out, not
  // after the answer had come.
  EXPECT_TRUE(plain.requests().empty()) << plain.requests().dump();
}

// ---------------------------------------------------------------------------------------------

class UpdateInstallTest : public LoopTest {
 protected:
  using Calls = std::vector<std::vector<std::string>>;
  // dpkg and rpm are faked too, because the fake pkexec goes on to run the command it is given.
  // The machine's own package managers must not be reached.
  FakePrograms _fakes{{"pkexec", "dpkg", "rpm"}};
  UpdateService _service;
};

TEST_F(UpdateInstallTest, DebAndRpmGoThroughPkexecWithTheirPackageManager) {
  EXPECT_EQ(run(_service.installUpdate("/tmp/quenmarrow-update-1.deb")), (InstallResult{0, ""}));
  // Each install is recorded twice, first as the whole pkexec command line and then as the command
  // that pkexec started. The second entry shows that the arguments arrive unchanged.
  EXPECT_EQ(_fakes.calls(), (Calls{{"pkexec", "dpkg", "-i", "/tmp/quenmarrow-update-1.deb"},
                                   {"dpkg", "-i", "/tmp/quenmarrow-update-1.deb"}}));
  _fakes.clearCalls();
  EXPECT_EQ(run(_service.installUpdate("/tmp/quenmarrow-update-2.rpm")), (InstallResult{0, ""}));
  EXPECT_EQ(_fakes.calls(), (Calls{{"pkexec", "rpm", "-Uvh", "--force", "/tmp/quenmarrow-update-2.rpm"},
                                   {"rpm", "-Uvh", "--force", "/tmp/quenmarrow-update-2.rpm"}}));
}

TEST_F(UpdateInstallTest, ResultIsTheExitCodeAndTheTrimmedStandardError) {
  // A refused authentication: pkexec ends with 126 and says nothing.
  _fakes.answer("pkexec", 126);
  EXPECT_EQ(run(_service.installUpdate("/tmp/a.deb")), (InstallResult{126, ""}));
  // When pkexec itself refuses, the package manager is not started, so 126 can only come from
  // pkexec.
  EXPECT_TRUE(_fakes.callsOf("dpkg").empty());
  // The standard output is given here just to show that it does not get into the result. Of the
  // standard error, the blanks and line ends on both sides are cut off.
  _fakes.answer("pkexec", 1, "Selecting previously unselected package\n",
                "\n  dpkg: dependency problems prevent configuration of quenmarrow-vpn  \n\n");
  EXPECT_EQ(run(_service.installUpdate("/tmp/a.deb")),
            (InstallResult{1, "dpkg: dependency problems prevent configuration of quenmarrow-vpn"}));
}

// The ending of the path is matched exactly and in lower case, so ".DEB" and ".deb.sig" are both
// turned down. A package from an address ending in ".DEB" can still be installed, because
// packageExtension has lowered the ending before the file gets its name.
TEST_F(UpdateInstallTest, OtherPackagesRunNothing) {
  // The extension comes from the address: ".DEB" is a deb, a query keeps it from being an rpm.
  const std::string deb = "/tmp/quenmarrow-update-1." + UpdateService::packageExtension("https://h/app.DEB");
  const std::string rpmWithQuery = "/tmp/quenmarrow-update-1." + UpdateService::packageExtension("https://h/app.rpm?v=2");
  // Here the 1 is not the exit code of a program, as none was started; the message is what tells
  // the two apart.
  const InstallResult unsupported{1, "auto-install not supported on this platform"};
  for (const std::string& path : {std::string("/tmp/quenmarrow-update-1.tar.gz"), rpmWithQuery,
                                 std::string("/tmp/quenmarrow-update-1.DEB"), std::string("/tmp/x.deb.sig")}) {
    EXPECT_EQ(run(_service.installUpdate(path)), unsupported) << path;
  }
  EXPECT_TRUE(_fakes.calls().empty());
  EXPECT_EQ(run(_service.installUpdate(deb)), (InstallResult{0, ""}));
  EXPECT_EQ(_fakes.callsOf("dpkg"), (Calls{{"dpkg", "-i", deb}}));
}

TEST_F(UpdateInstallTest, PkexecThatCannotStartIsAFailureOfTheCall) {
  _fakes.remove("pkexec");
  const std::string path = std::getenv("PATH");
  setenv("PATH", _fakes.binDir().c_str(), 1);
  auto failure = runExpectingFailure(_service.installUpdate("/tmp/a.rpm"));
  // Put back before the ASSERT, which leaves the test at once when it fails and would carry the
  // short path into later tests.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(failure);
  // A program that ran and failed gives an InstallResult, while one that could not start throws.
  // Callers have to handle both.
  EXPECT_THROW(std::rethrow_exception(failure), ProcessError);
}

// ---------------------------------------------------------------------------------------------

class UpdateRestartTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // With the hook in place the call that would end the process only counts, so restartApp comes
    // back to the test. It must be set before any restart is tried.
    app::setEndProcessHookForTesting([this] { ++_ends; });
    SingleInstanceOptions o;
    o.socketPath = _dir / "instance.sock";
    o.onFocus = [this] { ++_focusCount; };
    // The socket lies in a directory of this test, so a running copy of the program is not
    // disturbed. The result true means that this process now holds the guard, which both tests
    // start from.
    ASSERT_EQ(run(ensureSingleInstance(o)), std::optional<bool>(true));
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture, so it has to go before the fixture is destroyed.
    app::setEndProcessHookForTesting(nullptr);
    LoopTest::TearDown();
  }
  bool socketExists() { return g_file_test((_dir / "instance.sock").c_str(), G_FILE_TEST_EXISTS); }

  TempDir _dir;
  int _ends = 0;  // endProcess always ends with exit code 0
  int _focusCount = 0;
};

TEST_F(UpdateRestartTest, GivesUpTheGuardStartsTheProgramWithoutArgumentsAndExitsWithZero) {
  FakePrograms fakes({"quenmarrow_vpn"});
  // The new program looks whether anybody still holds the guard's lock (this process goes on
  // living here, so only a real release lets it through).
  const std::string state = fakes.dir() + "/guard.state";
  // With -n flock does not wait: it fails at once while another process holds the lock, and the
  // script then writes "held". The text goes to a second file that is moved into place, so a
  // reader finds either no file or the whole word.
  fakes.script("quenmarrow_vpn", "if flock -n '" + (_dir / "instance.sock.lock") +
                                     "' true; then echo free; else echo held; fi >'" + state + ".tmp' && mv '" + state +
                                     ".tmp' '" + state + "'");
  UpdateServiceOptions o;
  o.program = fakes.binDir() + "/quenmarrow_vpn";
  UpdateService service(o);
  ASSERT_TRUE(run(service.restartApp()));
  EXPECT_EQ(_ends, 1);
  EXPECT_FALSE(socketExists()) << "the new process must find the guard free";
  // The new program is no child of this process: its file appearing (renamed into place, so
  // whole) is what tells that it ran.
  EXPECT_TRUE(waitUntilInDir(fakes.dir(), [&] { return g_file_test(state.c_str(), G_FILE_TEST_EXISTS); }, 5000));
  EXPECT_EQ(test::readFile(state), "free\n");
  // The record holds the program name alone, which shows that no arguments were passed on.
  EXPECT_EQ(fakes.callsOf("quenmarrow_vpn"), std::vector<std::vector<std::string>>{{"quenmarrow_vpn"}});
}

TEST_F(UpdateRestartTest, AFailedStartReachesTheCallerAndThisProcessKeepsTheGuard) {
  UpdateServiceOptions o;
  // Nothing exists under this name, so the start fails after the service was asked to restart, and
  // the checks below look at what is left of the guard.
  o.program = _dir / "no-such-program";
  UpdateService service(o);
  auto failure = runExpectingFailure(service.restartApp());
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), ProcessError);
  EXPECT_EQ(_ends, 0) << "the process goes on";
  // Still the running instance: a later start would hand this one "focus".
  EXPECT_TRUE(socketExists());
  // The lock is held again: another claimant cannot take it.
  int fd = open((_dir / "instance.sock.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file, not to the process. A descriptor from a separate open
  // therefore conflicts with the guard's own even inside this process, and LOCK_NB makes the
  // attempt return instead of blocking the test.
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  // And it listens: "focus" reaches this process.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = _dir / "instance.sock";
  // The address was zeroed, and copying one byte less than its size leaves the last one as the end
  // of the string.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The kernel queues the connection for a listening socket, so connect and write can succeed
  // although the loop is not running at this point. The message is handled only once waitUntil
  // below runs the loop.
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(sock, "focus\n", 6), 6);
  close(sock);
  // Waits for a count of exactly 1, so one message has to lead to one call of onFocus.
  EXPECT_TRUE(waitUntil([&] { return _focusCount == 1; }, 3000));
}

}  // namespace
}  // namespace qm
