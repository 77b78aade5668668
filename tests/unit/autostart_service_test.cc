#include "app/services/autostart_service.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/preferences/preferences_store.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/private_preferences.h"

namespace qm {
namespace {

using text::trimmed;

using Calls = std::vector<std::vector<std::string>>;

// Has one hook of each dropped kind and two AllowedIPs lines in one peer, so that simplifying it
// changes something in both sections.
const std::string kConfig =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZQ==\n"
    "Address = 10.8.0.2/32\n"
    "PostUp = /tmp/vpn_postup.sh\n"
    "PreDown = /tmp/vpn_predown.sh\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cHVibGlj\n"
    "AllowedIPs = 10.0.0.0/8\n"
    "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n"
    "Endpoint = 203.0.113.5:51820\n";

const std::string kBootConfig =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZQ==\n"
    "Address = 10.8.0.2/32\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cHVibGlj\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 203.0.113.5:51820\n";

// Gives bare file names in whatever order the directory yields them, so callers compare only
// against nothing or a single entry.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

class AutostartBootTest : public test::LoopTest {
 protected:
  void SetUp() override {
    test::LoopTest::SetUp();
    test::usePrivatePreferences();
    // A hash already in the store could make the first update skip the installer, so every boot
    // test starts without one.
    ASSERT_TRUE(run(PreferencesStore::instance().remove("boot_config_hash")));
    // Exit status 0 means the unit is enabled; tests of the other case override this answer.
    fakes.answer("systemctl", 0);
    // The installer keeps what it was handed and the file's mode, as root would read it.
    fakes.script(
        "install_service",
        "[ -n \"$2\" ] && { cat \"$2\" > \"$QM_FAKE_DIR/handed.$1\"; stat -c %a \"$2\" > \"$QM_FAKE_DIR/mode\"; }\n"
        "[ -f \"$QM_FAKE_DIR/installer.exit\" ] && exit \"$(cat \"$QM_FAKE_DIR/installer.exit\")\"\n"
        "exit 0\n");
  }

  // The service is built with this same path, so the recorded pkexec arguments can be compared
  // with it exactly.
  std::string helper() const { return fakes.binDir() + "/install_service"; }
  // The code stays in force until the next call overwrites it. Before the first call the script
  // finds no such file and exits 0.
  void installerExits(int code) { test::writeFile(fakes.dir() + "/installer.exit", std::to_string(code)); }
  // Reads the script's copy, since the service's own file is gone by the time a test looks. Each
  // verb has its own copy, and a later call with that verb replaces it.
  std::string handed(const std::string& verb) const { return test::readFile(fakes.dir() + "/handed." + verb); }
  // run() wraps the stored optional in another one; empty at either level reads as no hash.
  std::optional<std::string> storedHash() {
    auto v = run(PreferencesStore::instance().getString("boot_config_hash"));
    return v ? *v : std::nullopt;
  }
  // The installer calls so far, each without the temporary path (checked separately).
  Calls installerCalls() const {
    Calls out;
    for (auto c : fakes.callsOf("pkexec")) {
      // Four words are pkexec, the helper, the verb and the file. A disable call has no file, so
      // its three words are kept whole.
      if (c.size() == 4) {
        EXPECT_EQ(c[3].rfind(tmp.path() + "/qvpn_cfg_", 0), 0u) << c[3];
        // symlink_status does not follow links, so even a dangling link left at that path counts
        // as left behind.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c[3]))) << "left behind: " << c[3];
        c.pop_back();
      }
      out.push_back(c);
    }
    return out;
  }

  // The order of these three members matters: the initializer of service reads the paths of fakes
  // and tmp, which must be constructed before it.
  test::FakePrograms fakes{{"systemctl", "pkexec", "install_service"}};
  test::TempDir tmp;
  AutostartService service{helper(), tmp.path()};
};

TEST_F(AutostartBootTest, IsEnabledExactlyWhenSystemctlSucceeds) {
  EXPECT_EQ(run(service.isSystemBootEnabled()), true);
  // The verdict comes from the exit status. The log is not cleared in between, so both queries
  // appear below.
  fakes.answer("systemctl", 1, "disabled\n");
  EXPECT_EQ(run(service.isSystemBootEnabled()), false);
  EXPECT_EQ(fakes.callsOf("systemctl"), (Calls{{"systemctl", "is-enabled", "quenmarrow-vpn-boot"},
                                               {"systemctl", "is-enabled", "quenmarrow-vpn-boot"}}));
}

// A unit that is not enabled is no failure: the task completes after the one query, before any
// temporary file or hash is written.
TEST_F(AutostartBootTest, UpdateDoesNothingButAskWhenTheUnitIsNotEnabled) {
  fakes.answer("systemctl", 1);
  ASSERT_TRUE(run(service.updateSystemConfigIfNeeded(kConfig)));
  EXPECT_EQ(fakes.calls(), (Calls{{"systemctl", "is-enabled", "quenmarrow-vpn-boot"}}));
  EXPECT_EQ(storedHash(), std::nullopt);
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(AutostartBootTest, UpdateHandsOverTheBootFormOnceAndSkipsEquivalentConfigs) {
  ASSERT_TRUE(run(service.updateSystemConfigIfNeeded(kConfig)));
  EXPECT_EQ(installerCalls(), (Calls{{"pkexec", helper(), "update"}}));
  EXPECT_EQ(handed("update"), kBootConfig);
  EXPECT_EQ(trimmed(test::readFile(fakes.dir() + "/mode")), "600");
  // The hash covers the simplified text, not the text passed in; that is what lets the variants
  // below count as unchanged.
  EXPECT_EQ(storedHash(), std::to_string(configurationHash(kBootConfig)));

  // The same text again, and texts that differ only where the boot form does not look.
  std::string otherHooks = kConfig;
  // 27 is the length of the whole PostUp line without its line feed, so the replacement leaves the
  // lines around it intact.
  otherHooks.replace(otherHooks.find("PostUp = /tmp/vpn_postup.sh"), 27,
                     "PostUp = ip route add 1.2.3.4/32 via 192.168.1.1");
  std::string otherRoutes = kConfig;
  otherRoutes.replace(otherRoutes.find("10.0.0.0/8"), 10, "192.168.0.0/16, 172.16.0.0/12");
  for (const std::string& same : {kConfig, otherHooks, otherRoutes}) {
    fakes.clearCalls();
    ASSERT_TRUE(run(service.updateSystemConfigIfNeeded(same)));
    EXPECT_EQ(fakes.calls(), (Calls{{"systemctl", "is-enabled", "quenmarrow-vpn-boot"}}));
  }

  // The endpoint survives simplification, so this change does reach the hash and the installer
  // must run again.
  std::string otherEndpoint = kConfig;
  otherEndpoint.replace(otherEndpoint.find("203.0.113.5"), 11, "203.0.113.9");
  fakes.clearCalls();
  ASSERT_TRUE(run(service.updateSystemConfigIfNeeded(otherEndpoint)));
  EXPECT_EQ(installerCalls(), (Calls{{"pkexec", helper(), "update"}}));
  EXPECT_EQ(storedHash(), std::to_string(configurationHash(AutostartService::_simplifyConfig(otherEndpoint))));
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// The hash is stored only after the installer succeeds. Storing it earlier would make the second
// update skip a configuration that was never installed. The failed exit itself does not make the
// task throw.
TEST_F(AutostartBootTest, FailedUpdateIsTriedAgainNextTime) {
  installerExits(1);
  ASSERT_TRUE(run(service.updateSystemConfigIfNeeded(kConfig)));
  EXPECT_EQ(storedHash(), std::nullopt);

  installerExits(0);
  fakes.clearCalls();
  ASSERT_TRUE(run(service.updateSystemConfigIfNeeded(kConfig)));
  EXPECT_EQ(installerCalls(), (Calls{{"pkexec", helper(), "update"}}));
  EXPECT_EQ(storedHash(), std::to_string(configurationHash(kBootConfig)));
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(AutostartBootTest, EnableHandsOverTheIssuedTextAndLeavesTheHashAlone) {
  // Puts a hash in the store first, so that the checks below can tell an untouched hash from a
  // missing one.
  ASSERT_TRUE(run(service.updateSystemConfigIfNeeded(kConfig)));
  auto hash = storedHash();
  ASSERT_TRUE(hash);

  fakes.clearCalls();
  EXPECT_EQ(run(service.setSystemBootEnabled(false, std::nullopt)), true);
  EXPECT_EQ(run(service.setSystemBootEnabled(true, kConfig)), true);
  EXPECT_EQ(installerCalls(), (Calls{{"pkexec", helper(), "disable"}, {"pkexec", helper(), "enable"}}));
  EXPECT_EQ(handed("enable"), kConfig);  // unsimplified
  EXPECT_EQ(trimmed(test::readFile(fakes.dir() + "/mode")), "600");
  EXPECT_EQ(storedHash(), hash);

  // The stored hash still matches, so the next connection hands nothing over.
  fakes.clearCalls();
  ASSERT_TRUE(run(service.updateSystemConfigIfNeeded(kConfig)));
  EXPECT_TRUE(fakes.callsOf("pkexec").empty());

  // A nonzero exit gives false for both verbs, not an exception; a pkexec that cannot be started
  // throws instead, as MissingPkexecFailsAndLeavesNoFile shows.
  installerExits(3);
  EXPECT_EQ(run(service.setSystemBootEnabled(true, kConfig)), false);
  EXPECT_EQ(run(service.setSystemBootEnabled(false, std::nullopt)), false);
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// An empty text and no text are both refused before a program is started or a file is written.
TEST_F(AutostartBootTest, EnableWithoutAConfigurationRunsNothing) {
  EXPECT_EQ(run(service.setSystemBootEnabled(true, std::string())), false);
  EXPECT_EQ(run(service.setSystemBootEnabled(true, std::nullopt)), false);
  EXPECT_TRUE(fakes.calls().empty());
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(AutostartBootTest, MissingPkexecFailsAndLeavesNoFile) {
  fakes.remove("pkexec");
  // Only the fakes and the few tools they use, so no pkexec of the machine is found either.
  test::TempDir tools;
  // The lookups need the old PATH, so the links must be made before PATH is narrowed below.
  for (const char* tool : {"basename", "cat", "sleep"}) {
    gchar* found = g_find_program_in_path(tool);
    ASSERT_TRUE(found) << tool;
    std::filesystem::create_symlink(found, tools / tool);
    g_free(found);
  }
  setenv("PATH", (fakes.binDir() + ":" + tools.path()).c_str(), 1);

  // A null pointer means the task did not fail; that gives false, as does an exception of another
  // type.
  auto isProcessError = [](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const ProcessError&) {
      return true;
    } catch (...) {
    }
    return false;
  };
  // systemctl still reports the unit as enabled, so the update gets as far as starting pkexec. The
  // file written for it must be removed on this path too.
  EXPECT_TRUE(isProcessError(runExpectingFailure(service.updateSystemConfigIfNeeded(kConfig))));
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_TRUE(isProcessError(runExpectingFailure(service.setSystemBootEnabled(true, kConfig))));
  EXPECT_TRUE(entries(tmp.path()).empty());
  EXPECT_TRUE(isProcessError(runExpectingFailure(service.setSystemBootEnabled(false, std::nullopt))));
  EXPECT_EQ(storedHash(), std::nullopt);
}

// Two calls in a row can fall within the same millisecond, yet their names must differ.
TEST_F(AutostartBootTest, TemporaryFilesAreNewOwnerOnlyAndNeverReuseAName) {
  auto first = run(service._writeTmp("один"));
  auto second = run(service._writeTmp("два"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& p : {*first, *second}) {
    // lstat looks at the entry itself, so a link to a regular file would fail the S_ISREG check.
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string name = std::filesystem::path(p).filename();
    EXPECT_EQ(name.rfind("qvpn_cfg_", 0), 0u);
    // 9 is the length of "qvpn_cfg_"; from there on only digits may follow.
    EXPECT_EQ(name.find_first_not_of("0123456789", 9), std::string::npos) << name;
  }
  EXPECT_EQ(test::readFile(*first), "один");
}

TEST_F(AutostartBootTest, TemporaryFileIsNeverWrittenThroughALink) {
  // Links under every name of the next seconds: whichever name is picked, it is taken.
  test::TempDir elsewhere;
  std::string victim = elsewhere / "victim";
  test::writeFile(victim, "untouched");
  // g_get_real_time() counts microseconds, so this is the time in milliseconds, the unit used in
  // the link names below.
  long long now = g_get_real_time() / 1000;
  // Makes 3050 links, from 50 ms before now to 2999 ms after it.
  for (long long ms = now - 50; ms < now + 3000; ++ms)
    std::filesystem::create_symlink(victim, tmp / ("qvpn_cfg_" + std::to_string(ms)));
  EXPECT_TRUE(runExpectingFailure(service._writeTmp("secret")));
  EXPECT_EQ(test::readFile(victim), "untouched");
}

// Results are cut to 30 bits, and a 0 after the cut becomes 1, which is why "Vx+)~" and the empty
// text share a value. Stored hashes are compared across runs, so a change to these values would
// cause one more hand-over for an unchanged configuration.
TEST(AutostartHash, MatchesTheOneAtATimeValuesOverUtf16) {
  // Reference values computed independently over UTF-16LE code units.
  const std::pair<std::string, uint32_t> cases[] = {
      {"abc", 756227931},
      {"", 1},
      {"a", 170824770},
      {"Vx+)~", 1},  // 2^30 before the cut: the low 30 bits are 0
      {"[Interface]\nPrivateKey = x\n", 794222834},
      {"Привет, мир", 242141612},
      {"\xF0\x9F\x98\x80", 472421242},  // U+1F600, a surrogate pair
      {"a\xF0\x9F\x98\x80"
       "b",
       661772406},
      {"\r\n", 43054711},
  };
  // One literal in the table is split before its "b" because a \x escape takes in every hex digit
  // that follows; joined, \x80b would be read as one escape.
  for (const auto& [text, expected] : cases) EXPECT_EQ(configurationHash(text), expected) << text;
}

struct SimplifyCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(AutostartSimplify, RewritesPeersAndDropsHooks) {
  const SimplifyCase cases[] = {
      {"empty", "", ""},
      {"final line feed kept", "[Interface]\n", "[Interface]\n"},
      {"hooks dropped in any section, other hooks kept",
       "[Interface]\nPreUp = a\nPostUp = b\nPreDown = c\nPostDown = d\n[Peer]\nPostUp = e\n",
       "[Interface]\nPreUp = a\nPostDown = d\n[Peer]\n"},
      {"one address line per peer at the first one's place",
       "[Peer]\nA = 1\nAllowedIPs = 10.0.0.0/8\nB = 2\nAllowedIPs = 1.1.1.1/32\n[Peer]\nAllowedIPs=::/0",
       "[Peer]\nA = 1\nAllowedIPs = 0.0.0.0/0\nB = 2\n[Peer]\nAllowedIPs = 0.0.0.0/0"},
      {"address lines outside peers and in lower case stay",
       "AllowedIPs = 1.0.0.0/8\n[Interface]\nAllowedIPs = 2.0.0.0/8\n[Peer]\nallowedips = 3.0.0.0/8\n[Other]\n"
       "AllowedIPs = 4.0.0.0/8",
       "AllowedIPs = 1.0.0.0/8\n[Interface]\nAllowedIPs = 2.0.0.0/8\n[Peer]\nallowedips = 3.0.0.0/8\n[Other]\n"
       "AllowedIPs = 4.0.0.0/8"},
      {"indented keys recognised, kept lines keep their indentation",
       "  [Interface]\n\tPostUp = x\n  Address = 1\n \t[Peer] \n    AllowedIPs = 10.0.0.0/8\n  Endpoint = e",
       "  [Interface]\n  Address = 1\n \t[Peer] \nAllowedIPs = 0.0.0.0/0\n  Endpoint = e"},
      {"carriage returns stay part of their lines",
       "[Interface]\r\nPostUp = x\r\nDNS = 1.1.1.1\r\n[Peer]\r\nAllowedIPs = 10.0.0.0/8\r\n",
       "[Interface]\r\nDNS = 1.1.1.1\r\n[Peer]\r\nAllowedIPs = 0.0.0.0/0\n"},
      {"only an exact peer header opens a peer", "[peer]\nAllowedIPs = 1\n[Peer x]\nAllowedIPs = 2\n",
       "[peer]\nAllowedIPs = 1\n[Peer x]\nAllowedIPs = 2\n"},
      {"comments and blanks stay", "# PostUp = x\n\n[Peer]\n# AllowedIPs\n", "# PostUp = x\n\n[Peer]\n# AllowedIPs\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AutostartService::_simplifyConfig(c.in), c.out) << c.name;
}

// Points HOME at a directory of the test's own, so that no test touches the user's real autostart
// entry.
class AutostartEntryTest : public test::LoopTest {
 protected:
  void SetUp() override {
    test::LoopTest::SetUp();
    const char* h = std::getenv("HOME");
    hadHome = h != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (h) oldHome = h;
    // The "user" directory is not created here, so enabling has to make the whole path down to
    // autostart.
    setenv("HOME", (home.path() + "/user").c_str(), 1);
  }
  void TearDown() override {
    // A HOME that was unset must be unset again, not left as an empty string, which getenv reports
    // differently.
    if (hadHome)
      setenv("HOME", oldHome.c_str(), 1);
    else
      unsetenv("HOME");
    test::LoopTest::TearDown();
  }
  test::TempDir home;
  bool hadHome = false;
  std::string oldHome;
};

TEST_F(AutostartEntryTest, EnableWritesTheEntryAndDisableRemovesOnlyIt) {
  AutostartService service;
  const std::string dir = home.path() + "/user/.config/autostart";
  const std::string file = dir + "/quenmarrow-vpn.desktop";
  EXPECT_EQ(service._desktopFilePath(), file);
  const std::string expected =
      "[Desktop Entry]\nType=Application\nName=Quenmarrow VPN\nExec=/opt/quenmarrow_vpn/quenmarrow_vpn --autostart\n"
      "Icon=quenmarrow-vpn\nX-GNOME-Autostart-enabled=true\nNoDisplay=false\nTerminal=false\n";

  test::writeFile(home / "seed", "");
  ASSERT_TRUE(run(service.setEnabled(true)));
  EXPECT_EQ(test::readFile(file), expected);
  // Longer than the entry itself, so overwriting without truncating would leave extra bytes and
  // fail the comparison below.
  test::writeFile(file, "an older, longer entry that must not leave a tail behind\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
  ASSERT_TRUE(run(service.setEnabled(true)));
  ASSERT_TRUE(run(service.setEnabled(true)));
  EXPECT_EQ(test::readFile(file), expected);
  // The entry must be alone in its directory: rewriting it may leave no temporary or backup file
  // beside it.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"quenmarrow-vpn.desktop"});

  ASSERT_TRUE(run(service.setEnabled(false)));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Disabling removes the file but not its directory, where other programs keep their entries.
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ASSERT_TRUE(run(service.setEnabled(false)));  // nothing there: no failure
}

TEST_F(AutostartEntryTest, PathFollowsHomeAndStartsAtTheRootWithoutIt) {
  // TearDown puts HOME back, so the change does not reach later tests.
  unsetenv("HOME");
  EXPECT_EQ(AutostartService()._desktopFilePath(), "/.config/autostart/quenmarrow-vpn.desktop");
}

// The default path is built from the program's own directory, so it does not depend on the working
// directory.
TEST(AutostartHelper, DefaultsToTheHelpersDirectoryBesideTheProgram) {
  EXPECT_EQ(AutostartService()._helperPath(), executableDir() + "/helpers/install_service");
}

}  // namespace
}  // namespace qm
