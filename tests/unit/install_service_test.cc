// The boot-unit installer, run as the real program with /etc moved into a scratch directory
// and a recording systemctl on PATH.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/async/async.h"
#include "platform/glib_handles.h"
#include "platform/process/process.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using text::trimmed;

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

constexpr uid_t kNobody = 65534;
const std::string kSecret = "c2VjcmV0S2V5Rm9yVGhlQm9vdFVuaXRJbnN0YWxsZXI=";

// A configuration as the server issued it, hook lines of every kind included.
const std::string kIssued =
    "[Interface]\r\n"
    "PrivateKey = " + kSecret + "\r\n"
    "PostUp = /tmp/vpn_postup.sh\n"
    "PreDown = /tmp/vpn_predown.sh\n"
    "PreUp = touch /qmz\r\n"
    "  PostDown = rm -rf /qmz\r\n"
    "SaveConfig = true\r\n"
    "postup = id\r\n"
    "Address = 10.8.0.2/32\r\n"
    "DNS = 1.1.1.1\r\n"
    "Jc = 4\r\n"
    "I1 = <b 0xc0ffee><c>\r\n"
    "\r\n"
    "[Peer]\r\n"
    "PostUp = id\r\n"
    "PublicKey = bm90QVJlYWxQdWJsaWNLZXlCdXRCYXNlNjRTaGFwZWQ=\r\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
    "Endpoint = vpn.example.net:51820";
// The same read as awg-quick reads it and written anew without the hook lines: one spelling,
// LF line ends, a blank line between sections.
const std::string kInstalled =
    "[Interface]\n"
    "PrivateKey = " + kSecret + "\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 1.1.1.1\n"
    "Jc = 4\n"
    "I1 = <b 0xc0ffee><c>\n"
    "\n"
    "[Peer]\n"
    "PublicKey = bm90QVJlYWxQdWJsaWNLZXlCdXRCYXNlNjRTaGFwZWQ=\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = vpn.example.net:51820\n";
// The boot-time form the client hands over with "update", and how it is installed.
const std::string kSimplified =
    "[Interface]\nPrivateKey = " + kSecret + "\nAddress = 10.8.0.3/32\n[Peer]\nPublicKey = a=\nAllowedIPs = 0.0.0.0/0\n";
const std::string kSimplifiedInstalled =
    "[Interface]\nPrivateKey = " + kSecret + "\nAddress = 10.8.0.3/32\n\n[Peer]\nPublicKey = a=\nAllowedIPs = 0.0.0.0/0\n";

std::string installerPath() { return std::string(QM_BINARY_DIR) + "/helpers/install_service"; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class InstallServiceTest : public test::LoopTest {
 protected:
  void SetUp() override {
    if (!QM_TEST_HOOKS) GTEST_SKIP() << "the helpers keep their folders in place only in builds for tests";
    LoopTest::SetUp();
    _root.emplace();
    _input.emplace();
    fs::create_directories(_root->path() + "/etc/systemd/system");
    fs::create_directories(_root->path() + "/usr/bin");
    test::writeFile(awgQuick(), "#!/bin/sh\nexit 0\n");
    ::chmod(awgQuick().c_str(), 0755);
    setenv("QUENMARROW_HELPER_ROOT", _root->path().c_str(), 1);
    setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
    _fakes.emplace(std::vector<std::string>{"systemctl"});
  }

  void TearDown() override {
    _fakes.reset();
    unsetenv("QUENMARROW_HELPER_ROOT");
    unsetenv("PKEXEC_UID");
    _input.reset();
    _root.reset();
    LoopTest::TearDown();
  }

  ProcessResult installer(std::vector<std::string> args) {
    args.insert(args.begin(), installerPath());
    auto r = run(qm::run(args));
    EXPECT_TRUE(r);
    return r ? *r : ProcessResult{-1, "", ""};
  }

  // The client's temporary file: its own, mode 600.
  std::string input(const std::string& text) {
    std::string path = *_input / ("qvpn_cfg_" + std::to_string(++_inputs));
    test::writeFile(path, text);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  std::string awgQuick() const { return _root->path() + "/usr/bin/awg-quick"; }
  static std::string tunnelHelper() { return std::string(QM_BINARY_DIR) + "/helpers/tunnel_helper"; }
  std::string unitDir() const { return _root->path() + "/etc/systemd/system"; }
  std::string unitPath() const { return unitDir() + "/quenmarrow-vpn-boot.service"; }
  std::string configDir() const { return _root->path() + "/etc/amnezia/amneziawg"; }
  std::string configPath() const { return configDir() + "/quenmarrow_vpn.conf"; }

  void expectRefused(const ProcessResult& r, const std::string& mustNotShow = "") {
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.stderrText.rfind("install_service: ", 0), 0u) << r.stderrText;
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
    EXPECT_EQ(r.stderrText.find(kSecret), std::string::npos) << r.stderrText;
    if (!mustNotShow.empty()) {
      EXPECT_EQ(r.stderrText.find(mustNotShow), std::string::npos) << r.stderrText;
    }
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_FALSE(fs::exists(unitPath()));
  }

  std::optional<test::TempDir> _root;
  std::optional<test::TempDir> _input;
  std::optional<test::FakePrograms> _fakes;
  int _inputs = 0;
};

TEST_F(InstallServiceTest, EnableUpdateDisableInstallsWithoutHooksAndLeavesNothingBehind) {
  auto r = installer({"enable", input(kIssued)});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(_fakes->calls(), (Calls{{"systemctl", "daemon-reload"}, {"systemctl", "enable", "quenmarrow-vpn-boot"}}));
  EXPECT_EQ(test::readFile(configPath()), kInstalled);
  EXPECT_EQ(modeOf(configDir()), 0700u);
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(unitPath()), 0644u);
  std::string unit = test::readFile(unitPath());
  // The tunnel helper brings the boot tunnel up, so it gets its name servers and IPv6 guard
  // without a resolvconf; the helper names its own configuration.
  EXPECT_NE(unit.find("\nExecStart=" + tunnelHelper() + " up /etc/amnezia/amneziawg/quenmarrow_vpn.conf\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nExecStop=" + tunnelHelper() + " down /etc/amnezia/amneziawg/quenmarrow_vpn.conf\n"),
            std::string::npos)
      << unit;
  for (const char* line : {"Type=oneshot", "RemainAfterExit=yes", "After=network-online.target",
                           "Wants=network-online.target", "WantedBy=multi-user.target"})
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;

  _fakes->clearCalls();
  r = installer({"update", input(kSimplified)});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_TRUE(_fakes->calls().empty());
  EXPECT_EQ(test::readFile(configPath()), kSimplifiedInstalled);
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(test::readFile(unitPath()), unit);

  _fakes->clearCalls();
  r = installer({"disable"});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(_fakes->calls(), (Calls{{"systemctl", "disable", "quenmarrow-vpn-boot"}, {"systemctl", "daemon-reload"}}));
  EXPECT_TRUE(fs::is_empty(unitDir()));
  EXPECT_FALSE(fs::exists(_root->path() + "/etc/amnezia")) << "no empty folders are left in /etc";
  EXPECT_FALSE(fs::exists(_root->path() + "/run/quenmarrow_vpn")) << "no tunnel was up: nothing to keep";
}

// The unit is disabled but not stopped: its tunnel stays up, and the configuration its down
// needs stays where the tunnel helper's down looks first.
TEST_F(InstallServiceTest, DisablingWhileTheBootTunnelIsUpKeepsWhatItsDownNeeds) {
  if (getuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(installer({"enable", input(kIssued)}).exitCode, 0);
  ASSERT_EQ(std::system("ip tuntap add dev quenmarrow_vpn mode tun"), 0);
  fs::create_directories(_root->path() + "/run");
  auto r = installer({"disable"});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  const std::string kept = _root->path() + "/run/quenmarrow_vpn/quenmarrow_vpn.conf";
  EXPECT_EQ(test::readFile(kept), kInstalled);
  EXPECT_EQ(modeOf(kept), 0600u);
  EXPECT_EQ(modeOf(_root->path() + "/run/quenmarrow_vpn"), 0700u);
  EXPECT_FALSE(fs::exists(_root->path() + "/etc/amnezia"));
}

TEST_F(InstallServiceTest, InputsThatAreNotTheCallersConfigurationAreRefused) {
  test::TempDir elsewhere;
  std::string foreign = input(kIssued);
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  std::string link = *_input / "qvpn_cfg_link";
  fs::create_symlink(input(kIssued), link);
  std::string directory = *_input / "qvpn_cfg_dir";
  fs::create_directory(directory);
  std::string relative = fs::relative(input(kIssued), fs::current_path()).string();

  struct Case {
    const char* name;
    std::string path;
    std::string mustNotShow;
  };
  const std::vector<Case> cases = {
      {"a link", link, ""},
      {"a file of another user", foreign, ""},
      {"a directory", directory, ""},
      {"a relative path", relative, ""},
      {"a missing file", *_input / "qvpn_cfg_missing", ""},
      {"a password file", input("root:x:0:0:qmz:/root:/bin/bash\n"), "qmz"},
      {"a shell script", input("#!/bin/sh\nqmz\n"), "qmz"},
      {"an empty file", input(""), ""},
      {"a key that is not a plain word", input("[Interface]\nQ;mz = 1\n"), "Q;mz"},
      {"a shell character in a value", input("[Interface]\nAddress = $(qmz)\n"), "qmz"},
      {"a shell character in an unknown key's value", input("[Interface]\nQmz = `qmz`\n"), "`"},
      {"over the size limit", input("[Interface]\n" + std::string(16 * 1024 * 1024, '#')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(installer({"enable", c.path}), c.mustNotShow);
    EXPECT_TRUE(_fakes->calls().empty());
  }
  EXPECT_EQ(test::readFile(fs::read_symlink(link)), kIssued);
  // The one limit left says which it is and what size was given.
  auto r = installer({"enable", input("[Interface]\n" + std::string(16 * 1024 * 1024, '#'))});
  EXPECT_NE(r.stderrText.find(" is 16777228 bytes, over the limit of 16777216 bytes for a tunnel configuration\n"),
            std::string::npos)
      << r.stderrText;
}

TEST_F(InstallServiceTest, AFailedEnableTakesAFreshInstallationBack) {
  _fakes->script("systemctl", "[ \"$1\" = enable ] && { echo 'Failed to enable unit' >&2; exit 1; }\nexit 0\n");
  auto r = installer({"enable", input(kIssued)});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.stderrText.find("install_service: systemctl enable failed"), std::string::npos) << r.stderrText;
  EXPECT_EQ(_fakes->calls(), (Calls{{"systemctl", "daemon-reload"},
                                    {"systemctl", "enable", "quenmarrow-vpn-boot"},
                                    {"systemctl", "daemon-reload"}}));
  EXPECT_FALSE(fs::exists(unitPath()));
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(InstallServiceTest, EnableNeedsARootOwnedAwgQuickInASystemDirectory) {
  ::chmod(awgQuick().c_str(), 0777);
  expectRefused(installer({"enable", input(kIssued)}));
  fs::remove(awgQuick());
  expectRefused(installer({"enable", input(kIssued)}));
  EXPECT_TRUE(_fakes->calls().empty());
  // Found in any directory of the search list.
  fs::create_directories(_root->path() + "/usr/local/sbin");
  test::writeFile(_root->path() + "/usr/local/sbin/awg-quick", "#!/bin/sh\n");
  ::chmod((_root->path() + "/usr/local/sbin/awg-quick").c_str(), 0755);
  ASSERT_EQ(installer({"enable", input(kIssued)}).exitCode, 0);
}

// A unit an earlier version wrote ran awg-quick itself (and so needed a resolvconf for the
// configuration's name servers): the next update brings it to the current form, once.
TEST_F(InstallServiceTest, UpdateBringsAnEarlierUnitToTheCurrentForm) {
  ASSERT_EQ(installer({"enable", input(kIssued)}).exitCode, 0);
  const std::string current = test::readFile(unitPath());
  std::string earlier = current;
  const std::string helperUp = tunnelHelper() + " up ";
  earlier.replace(earlier.find(helperUp), helperUp.size(), awgQuick() + " up ");
  test::writeFile(unitPath(), earlier);
  _fakes->clearCalls();
  ASSERT_EQ(installer({"update", input(kSimplified)}).exitCode, 0);
  EXPECT_EQ(test::readFile(unitPath()), current);
  EXPECT_EQ(_fakes->calls(), (Calls{{"systemctl", "daemon-reload"}}));
  _fakes->clearCalls();
  ASSERT_EQ(installer({"update", input(kSimplified)}).exitCode, 0);
  EXPECT_TRUE(_fakes->calls().empty());
}

TEST_F(InstallServiceTest, UpdateWithoutTheUnitAndDisableWithoutItChangeNothing) {
  expectRefused(installer({"update", input(kSimplified)}));
  auto r = installer({"disable"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_TRUE(_fakes->calls().empty());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"enable"}, {"disable", "x"}, {"update", input(kSimplified), "x"}, {"start"}})
    expectRefused(installer(args));
}

TEST_F(InstallServiceTest, ARootSideDirectoryThatIsALinkIsRefused) {
  test::TempDir elsewhere;
  fs::create_directories(_root->path() + "/etc/amnezia");
  fs::create_symlink(elsewhere.path(), configDir());
  auto r = installer({"enable", input(kIssued)});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_FALSE(fs::exists(unitPath()));
}

TEST_F(InstallServiceTest, TheGeneratedUnitPassesSystemdAnalyzeVerify) {
  // Run as the check below runs it: from PATH.
  if (!GCharPtr(g_find_program_in_path("systemd-analyze")))
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  ASSERT_EQ(installer({"enable", input(kIssued)}).exitCode, 0);
  auto r = run(qm::run({"systemd-analyze", "verify", unitPath()}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0) << r->stderrText;
  EXPECT_EQ(trimmed(r->stderrText), "");
}

}  // namespace
}  // namespace qm
