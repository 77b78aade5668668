// The settings screen's behaviour without a display: real AutostartService against fake
// systemctl / pkexec / installer, real ApiService against the local control server.
#include "app/screens/settings_screen_state.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/services/autostart_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/info/package_info.h"
#include "platform/preferences/json_preferences_store.h"
#include "platform/preferences/preferences_store.h"
#include "tests/support/control_server_process.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/private_preferences.h"

namespace qm {
namespace {

using app::SettingsDependencies;
using app::SettingsScreenState;
using Calls = std::vector<std::vector<std::string>>;

// Compared with the written desktop entry as a whole, so a change in key order, spacing or the
// final line feed fails the tests too.
const char* kEntryText =
    "[Desktop Entry]\nType=Application\nName=Quenmarrow VPN\nExec=/opt/quenmarrow_vpn/quenmarrow_vpn --autostart\n"
    "Icon=quenmarrow-vpn\nX-GNOME-Autostart-enabled=true\nNoDisplay=false\nTerminal=false\n";
const char* kConfig = "[Interface]\nPrivateKey = a2V5\nAddress = 10.66.0.2/32\n\n[Peer]\nAllowedIPs = 0.0.0.0/0\n";

// Package information that arrives only when the test says so.
class GatedPackageInfo : public PackageInfo {
 public:
  // The gate is copied into the coroutine before the wait, so the suspended call holds its own
  // handle to what release() sets. Until then the caller stays suspended and sees no data.
  Task<PackageInfoData> get() override {
    Completion<bool> gate = _gate;
    co_await gate;
    PackageInfoData data;
    data.version = "1.0.0";
    data.buildNumber = "1";
    co_return data;
  }
  void release() { _gate.set(true); }

 private:
  Completion<bool> _gate;
};

// The store's directory moved aside and a link put in its place, for the life of the object: the
// store refuses the link, so each of its writes fails (the value stays in its memory), while the
// document last written stays readable where it was moved.
class BlockedPreferences {
 public:
  // The directory has to be moved before the link is made, because a link cannot be created under
  // a name that is still taken.
  BlockedPreferences() {
    std::filesystem::rename(_dir, _aside);
    std::filesystem::create_directory_symlink(_aside, _dir);
  }
  // Undoes the constructor in reverse. Removing a symbolic link leaves its target alone, so only
  // the link goes, and the name is then free for the real directory.
  ~BlockedPreferences() {
    std::filesystem::remove(_dir);
    std::filesystem::rename(_aside, _dir);
  }
  // The flag as the next start of the program would read it.
  bool flagOnDisk() const {
    // Reads the moved document directly and so goes round the value the store holds in memory. A
    // document without the key reads as false.
    auto doc = nlohmann::json::parse(test::readFile(_aside + "/preferences.json"));
    return doc.value("autostart_enabled", false);
  }

 private:
  std::string _dir = std::filesystem::path(JsonPreferencesStore::defaultDocumentPath()).parent_path().string();
  // Built from _dir, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::string _aside = _dir + ".aside";
};

class SettingsStateTest : public test::LoopTest {
 protected:
  // Preferences are made private before the store is first used here, and HOME leads to a
  // temporary directory, where entryPath() looks. The keys removed below cover the ones these
  // tests write; a test using another server id must add its wg_config key, or its configuration
  // stays for later tests in the same process.
  void SetUp() override {
    test::LoopTest::SetUp();
    test::usePrivatePreferences();
    setenv("HOME", home.path().c_str(), 1);
    // The store lives as long as the process, which may run several tests.
    for (const char* key : {"autostart_enabled", "last_server_id", "wg_config_1", "wg_config_3", "wg_config_4",
                            "wg_config_7", "wg_config_9"})
      ASSERT_TRUE(run(PreferencesStore::instance().remove(key)));
    // The unit is a marker file: the installer creates and removes it, systemctl reports it.
    fakes.script("systemctl", "[ -f \"$QM_FAKE_DIR/unit.enabled\" ] && exit 0; exit 1\n");
    // The file installer.exit makes the script end with that code before it changes anything.
    // Otherwise "enable" copies the configuration it was given to "handed" and sets the marker
    // only if the copy worked, and "disable" removes the marker.
    fakes.script("install_service",
                 "[ -f \"$QM_FAKE_DIR/installer.exit\" ] && exit \"$(cat \"$QM_FAKE_DIR/installer.exit\")\"\n"
                 "case \"$1\" in\n"
                 "  enable) cat \"$2\" > \"$QM_FAKE_DIR/handed\" && touch \"$QM_FAKE_DIR/unit.enabled\" ;;\n"
                 "  disable) rm -f \"$QM_FAKE_DIR/unit.enabled\" ;;\n"
                 "esac\n");
  }

  // Gives a state that has not loaded anything yet. It points to the fixture's packageInfo and,
  // through the callback, to messages, so the fixture must outlive it.
  std::shared_ptr<SettingsScreenState> makeState() {
    SettingsDependencies deps;
    deps.api = api;
    deps.autostart = autostart;
    deps.packageInfo = &packageInfo;
    deps.showMessage = [this](const std::string& text) { messages.push_back(text); };
    return std::make_shared<SettingsScreenState>(deps);
  }
  // A state whose first load has finished.
  std::shared_ptr<SettingsScreenState> opened() {
    auto state = makeState();
    EXPECT_TRUE(run(state->_loadSwitches()));
    // The load itself asks systemctl about the unit. Forgetting that call lets a test compare the
    // recorded calls with just those its own action caused.
    fakes.clearCalls();
    return state;
  }

  void unitEnabled(bool on) {
    if (on)
      test::writeFile(fakes.dir() + "/unit.enabled", "");
    else
      std::filesystem::remove(fakes.dir() + "/unit.enabled");
  }
  // Holds for enable and disable alike, and lasts until the end of the test, since nothing removes
  // the file.
  void installerExits(int code) { test::writeFile(fakes.dir() + "/installer.exit", std::to_string(code)); }
  std::string helper() const { return fakes.binDir() + "/install_service"; }
  std::string entryPath() const { return home.path() + "/.config/autostart/quenmarrow-vpn.desktop"; }
  bool entryExists() const { return std::filesystem::exists(entryPath()); }
  // run() gives an outer optional for the task and an inner one for the key. A failed read and a
  // key that was never stored both come out as nullopt, which differs from a stored false.
  std::optional<bool> storedFlag() {
    auto v = run(PreferencesStore::instance().getBool("autostart_enabled"));
    return v ? *v : std::nullopt;
  }
  // Installer runs, each without its temporary file path (which must be gone by now).
  Calls installerCalls() const {
    Calls out;
    for (auto c : fakes.callsOf("pkexec")) {
      // Enabling has four words: pkexec, the helper, "enable" and the temporary file. The last one
      // varies from run to run, so it is cut off and {"pkexec", helper(), "enable"} can be
      // compared. Disabling has three words and is kept as it is.
      if (c.size() == 4) {
        EXPECT_FALSE(std::filesystem::exists(c[3])) << "left behind: " << c[3];
        c.pop_back();
      }
      out.push_back(c);
    }
    return out;
  }
  // Both values are needed to turn start at boot on: the last server's id selects the
  // configuration to hand to the installer.
  void storeServerConfig(int64_t id, const std::string& config) {
    ASSERT_TRUE(run(api->setLastServerId(id)));
    ASSERT_TRUE(run(api->setWgConfig(id, config)));
  }

  test::TempDir home;
  test::TempDir tmp;
  test::FakePrograms fakes{{"systemctl", "pkexec", "install_service"}};
  std::shared_ptr<ApiService> api = std::make_shared<ApiService>();
  // helper() reads fakes, and the second argument reads tmp, so both members must stay declared
  // above this one.
  std::shared_ptr<AutostartService> autostart = std::make_shared<AutostartService>(helper(), tmp.path());
  GatedPackageInfo packageInfo;
  std::vector<std::string> messages;
};

TEST_F(SettingsStateTest, VersionAppearsOnlyOnceThePackageInformationArrived) {
  auto state = makeState();
  // start() returns without waiting for its loads. The pause that follows gives a version shown
  // too early the chance to appear before the gate opens.
  state->start();
  spin(100);
  EXPECT_EQ(state->version(), "");
  packageInfo.release();
  ASSERT_TRUE(waitUntil([&] { return !state->version().empty(); }, 2000));
  EXPECT_EQ(state->version(), "1.0.0 (1)");
}

TEST_F(SettingsStateTest, VersionArrivingAfterTheScreenClosedChangesNothing) {
  auto state = makeState();
  int redraws = 0;
  state->onChanged = [&] { ++redraws; };
  // Only the version load is started, not start(), so no redraw from loading the switches can
  // disturb the count.
  spawn(state->_loadVersion());
  state->dispose();
  packageInfo.release();
  spin(50);
  EXPECT_EQ(state->version(), "");
  EXPECT_EQ(redraws, 0);
}

TEST_F(SettingsStateTest, OpeningShowsTheStoredFlagAndTheUnit) {
  // The unit overrides the flag for the login switch: with the unit on, the switch shows on and is
  // locked. For unit on and flag off, opening also writes the entry and sets the flag. With both
  // on, nothing is written even though the entry was removed beforehand, so it is the flag that
  // decides the mending, not the file.
  struct Case {
    bool unit;
    bool flag;
    bool loginOn, loginSensitive, entryWritten, flagAfter;
  };
  for (Case c : {Case{false, false, false, true, false, false}, Case{false, true, true, true, false, true},
                 Case{true, true, true, false, false, true},
                 // The unit is on but the desktop session would not open the app: mended.
                 Case{true, false, true, false, true, true}}) {
    SCOPED_TRACE(std::to_string(c.unit) + " " + std::to_string(c.flag));
    std::filesystem::remove(entryPath());
    unitEnabled(c.unit);
    ASSERT_TRUE(run(api->setAutostartEnabled(c.flag)));
    auto state = makeState();
    // Before the load has finished neither switch may be used, since their positions are not known
    // yet.
    EXPECT_TRUE(state->autostartLoading());
    EXPECT_FALSE(state->loginSwitchSensitive());
    EXPECT_FALSE(state->bootSwitchSensitive());
    ASSERT_TRUE(run(state->_loadSwitches()));
    EXPECT_FALSE(state->autostartLoading());
    EXPECT_FALSE(state->systemBootLoading());
    EXPECT_EQ(state->systemBootEnabled(), c.unit);
    EXPECT_EQ(state->loginSwitchOn(), c.loginOn);
    EXPECT_EQ(state->loginSwitchSensitive(), c.loginSensitive);
    EXPECT_TRUE(state->bootSwitchSensitive());
    EXPECT_EQ(entryExists(), c.entryWritten);
    if (c.entryWritten) {
      EXPECT_EQ(test::readFile(entryPath()), kEntryText);
    }
    EXPECT_EQ(storedFlag(), c.flagAfter);
    // Opening asks systemctl exactly once and must not run pkexec, which could put a password
    // prompt in front of a user who only opened the screen.
    EXPECT_EQ(fakes.callsOf("systemctl"), (Calls{{"systemctl", "is-enabled", "quenmarrow-vpn-boot"}}));
    EXPECT_TRUE(fakes.callsOf("pkexec").empty());
    fakes.clearCalls();
  }
}

TEST_F(SettingsStateTest, EntryIsMendedEvenWhenTheScreenClosedDuringTheLoad) {
  unitEnabled(true);
  // The delay keeps the question unanswered while the test disposes of the state and drops its own
  // reference, so the answer arrives after the screen is gone.
  fakes.sleepBeforeAnswer("systemctl", 0.2);
  auto state = makeState();
  int redraws = 0;
  state->onChanged = [&] { ++redraws; };
  state->start();
  state->dispose();
  state.reset();  // the load keeps what it needs alive
  ASSERT_TRUE(waitUntil([&] { return entryExists(); }, 5000));
  // The entry and the flag are separate writes, so the flag gets its own wait. An absent flag does
  // not equal true and keeps the wait going.
  ASSERT_TRUE(waitUntil([&] { return storedFlag() == true; }, 2000));
  EXPECT_EQ(redraws, 0);
}

TEST_F(SettingsStateTest, UnanswerableUnitQuestionLeavesBothSwitchesUsable) {
  // systemctl cannot be started at all: nothing on the search path has that name.
  fakes.remove("systemctl");
  // Copied into a string because the pointer from getenv may no longer hold the old value after
  // setenv.
  const std::string oldPath = getenv("PATH");
  setenv("PATH", fakes.binDir().c_str(), 1);
  ASSERT_TRUE(run(api->setAutostartEnabled(true)));
  auto state = makeState();
  ASSERT_TRUE(run(state->_loadSwitches()));
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(state->autostartLoading());
  EXPECT_FALSE(state->systemBootLoading());
  // A question without an answer counts as the unit being off, so the login switch follows the
  // stored flag and stays unlocked.
  EXPECT_FALSE(state->systemBootEnabled());
  EXPECT_TRUE(state->loginSwitchOn());
  EXPECT_TRUE(state->loginSwitchSensitive());
  EXPECT_TRUE(state->bootSwitchSensitive());
}

TEST_F(SettingsStateTest, LoginSwitchWritesTheEntryAndTheFlagTogether) {
  auto state = opened();
  ASSERT_TRUE(run(state->_toggleAutostart(true)));
  EXPECT_TRUE(state->autostartEnabled());
  EXPECT_EQ(test::readFile(entryPath()), kEntryText);
  EXPECT_EQ(storedFlag(), true);

  ASSERT_TRUE(run(state->_toggleAutostart(false)));
  EXPECT_FALSE(state->autostartEnabled());
  EXPECT_FALSE(entryExists());
  // Turning off removes the entry but leaves its directory, where other programs may keep entries
  // of their own.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/.config/autostart"));
  EXPECT_EQ(storedFlag(), false);
  EXPECT_TRUE(messages.empty());
  // The login switch works on the user's own files, so it needs neither systemctl nor pkexec.
  EXPECT_TRUE(fakes.calls().empty());
}

TEST_F(SettingsStateTest, LoginSwitchThatCannotWriteTheEntryGoesBackAndSaysSo) {
  auto state = opened();
  // A plain file where the configuration directory should be.
  test::writeFile(home.path() + "/.config", "");
  ASSERT_TRUE(run(state->_toggleAutostart(true)));
  EXPECT_FALSE(state->autostartEnabled());
  // nullopt rather than false: when the entry cannot be written, the flag must not be stored at
  // all.
  EXPECT_EQ(storedFlag(), std::nullopt);
  EXPECT_EQ(messages, std::vector<std::string>{app::kLoginAutostartFailedMessage});
}

TEST_F(SettingsStateTest, BootOnTurnsLoginOnAndBootOffLeavesItOn) {
  storeServerConfig(7, kConfig);
  auto state = opened();
  // The delay holds the installer open long enough to look at the state halfway.
  // toggleSystemBoot() returns at once, unlike run(_toggleSystemBoot()), which comes back with the
  // change finished.
  fakes.sleepBeforeAnswer("pkexec", 0.3);
  int redraws = 0;
  state->onChanged = [&] { ++redraws; };
  state->toggleSystemBoot(true);
  // The switch moves at once and is disabled while the installer runs; a second change waits.
  EXPECT_TRUE(state->systemBootEnabled());
  EXPECT_FALSE(state->bootSwitchSensitive());
  EXPECT_GE(redraws, 1);
  state->toggleSystemBoot(false);
  ASSERT_TRUE(waitUntil([&] { return state->bootSwitchSensitive(); }, 5000));

  // A single run shows that the "off" requested during the change was dropped, not queued: had it
  // been carried out later, a "disable" would follow here.
  EXPECT_EQ(installerCalls(), (Calls{{"pkexec", helper(), "enable"}}));
  EXPECT_EQ(test::readFile(fakes.dir() + "/handed"), kConfig);  // as stored, not simplified
  EXPECT_TRUE(state->systemBootEnabled());
  EXPECT_TRUE(state->autostartEnabled());
  EXPECT_TRUE(state->loginSwitchOn());
  EXPECT_FALSE(state->loginSwitchSensitive());
  EXPECT_EQ(test::readFile(entryPath()), kEntryText);
  EXPECT_EQ(storedFlag(), true);

  fakes.sleepBeforeAnswer("pkexec", 0);
  fakes.clearCalls();
  ASSERT_TRUE(run(state->_toggleSystemBoot(false)));
  EXPECT_EQ(installerCalls(), (Calls{{"pkexec", helper(), "disable"}}));
  // Turning boot off unlocks the login switch but does not undo what turning it on did: the entry
  // and the flag stay.
  EXPECT_FALSE(state->systemBootEnabled());
  EXPECT_TRUE(state->loginSwitchOn());
  EXPECT_TRUE(state->loginSwitchSensitive());
  EXPECT_TRUE(entryExists());
  EXPECT_EQ(storedFlag(), true);
  EXPECT_TRUE(messages.empty());
}

TEST_F(SettingsStateTest, BootOnWithoutAStoredConfigurationRunsNothing) {
  // The three ways to have nothing to hand over. In the first, kConfig is stored under server 9
  // while no last server is set, so a configuration that merely exists must not be picked up. In
  // the last, an empty text counts as no configuration.
  struct Case {
    const char* name;
    std::optional<int64_t> lastServer;
    std::optional<std::string> config;
  };
  for (const Case& c : {Case{"no last server", std::nullopt, kConfig}, Case{"no configuration", 3, std::nullopt},
                        Case{"empty configuration", 4, ""}}) {
    SCOPED_TRACE(c.name);
    // Removes the id set by the previous case. The configurations may stay, because the cases use
    // different servers: 9, 3 and 4.
    ASSERT_TRUE(run(PreferencesStore::instance().remove("last_server_id")));
    if (c.lastServer) {
      ASSERT_TRUE(run(api->setLastServerId(*c.lastServer)));
    }
    // The configuration sits under another server when there is no last one.
    if (c.config) {
      ASSERT_TRUE(run(api->setWgConfig(c.lastServer.value_or(9), *c.config)));
    }
    messages.clear();
    auto state = opened();
    ASSERT_TRUE(run(state->_toggleSystemBoot(true)));
    EXPECT_FALSE(state->systemBootEnabled());
    EXPECT_TRUE(state->bootSwitchSensitive());
    EXPECT_FALSE(state->autostartEnabled());
    EXPECT_EQ(messages, std::vector<std::string>{app::kConnectFirstMessage});
    // The refusal comes before anything is run, so the user is not asked for a password in vain.
    EXPECT_TRUE(fakes.calls().empty());
    EXPECT_FALSE(entryExists());
  }
}

TEST_F(SettingsStateTest, FailedTurningOnPutsTheSwitchBackAndSaysSo) {
  storeServerConfig(1, kConfig);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::string oldPath = getenv("PATH");
  // The case that removes pkexec has to stay last, since nothing puts the program back for a later
  // one. The 126 comes from pkexec itself, which ends with it when the user dismisses the
  // authorisation dialog.
  for (const Case& c : {Case{"installer fails", [&] { installerExits(1); }},
                        Case{"authorisation refused", [&] { fakes.answer("pkexec", 126); }},
                        Case{"pkexec cannot start", [&] {
                               fakes.remove("pkexec");
                               setenv("PATH", fakes.binDir().c_str(), 1);
                             }}}) {
    SCOPED_TRACE(c.name);
    messages.clear();
    auto state = opened();
    // The failure is arranged after the load, so the load still finds its programs on the old path
    // and only the switch change meets the fault.
    c.arrange();
    ASSERT_TRUE(run(state->_toggleSystemBoot(true)));
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_FALSE(state->systemBootEnabled());
    EXPECT_TRUE(state->bootSwitchSensitive());
    EXPECT_FALSE(state->autostartEnabled());
    EXPECT_TRUE(state->loginSwitchSensitive());
    EXPECT_EQ(messages, std::vector<std::string>{app::kBootServiceFailedMessage});
    EXPECT_FALSE(entryExists());
    EXPECT_EQ(storedFlag(), std::nullopt);
    // The temporary file holds the configuration with its private key, so it must be gone after a
    // failure as well. Any entry still in the directory fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
      ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST_F(SettingsStateTest, FailedTurningOffPutsTheSwitchBackQuietly) {
  unitEnabled(true);
  // With the unit and the flag both on, opening has nothing to mend, so what is checked below
  // comes from the failed change alone.
  ASSERT_TRUE(run(api->setAutostartEnabled(true)));
  auto state = opened();
  installerExits(1);
  ASSERT_TRUE(run(state->_toggleSystemBoot(false)));
  EXPECT_EQ(installerCalls(), (Calls{{"pkexec", helper(), "disable"}}));
  // The unit is still enabled, so the boot switch returns to on and the login switch stays locked.
  // Unlike a failed turning on, this shows no message.
  EXPECT_TRUE(state->systemBootEnabled());
  EXPECT_TRUE(state->bootSwitchSensitive());
  EXPECT_TRUE(state->loginSwitchOn());
  EXPECT_FALSE(state->loginSwitchSensitive());
  EXPECT_TRUE(messages.empty());
}

TEST_F(SettingsStateTest, BootChangeFinishingAfterTheScreenClosedChangesNothing) {
  storeServerConfig(1, kConfig);
  auto state = opened();
  fakes.sleepBeforeAnswer("pkexec", 0.2);
  int redraws = 0;
  state->onChanged = [&] { ++redraws; };
  state->toggleSystemBoot(true);
  // Taken after the redraws that the start of the change caused, so only those after dispose()
  // would raise the count.
  const int before = redraws;
  state->dispose();
  // Closing the screen does not cancel the installer: the marker still appears. The pause after it
  // gives the result time to reach the disposed state.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(fakes.dir() + "/unit.enabled"); }, 5000));
  spin(100);
  EXPECT_EQ(redraws, before);
  EXPECT_TRUE(messages.empty());
  // Step 5 is skipped once the screen is gone: the login entry is left to the next opening.
  EXPECT_FALSE(entryExists());
}

TEST_F(SettingsStateTest, EntryAndFlagStayTogetherWhenTheFlagCannotBeStored) {
  using StatePtr = std::shared_ptr<SettingsScreenState>;
  // The entry and the flag must both end where they began if the flag cannot be stored. Turning
  // the login switch off from on, for example, has to bring the entry back, so `on` is true there;
  // the three cases starting from off must leave no entry. Only changes made with the login switch
  // itself show a message.
  struct Case {
    const char* name;
    bool unit, flag;  // before the change
    std::function<StatePtr()> change;
    bool on;  // where the entry, the flag and the login switch's own position must agree
    std::vector<std::string> messages;
  };
  const std::vector<std::string> failed{app::kLoginAutostartFailedMessage};
  storeServerConfig(7, kConfig);
  for (const Case& c : {
           Case{"login switch turned on", false, false,
                [&] {
                  StatePtr state = opened();
                  EXPECT_TRUE(run(state->_toggleAutostart(true)));
                  return state;
                },
                false, failed},
           Case{"login switch turned off", false, true,
                [&] {
                  StatePtr state = opened();
                  EXPECT_TRUE(run(state->_toggleAutostart(false)));
                  return state;
                },
                true, failed},
           Case{"opening while the unit is on", true, false, [&] { return opened(); }, false, {}},
           Case{"start at boot turned on", false, false,
                [&] {
                  StatePtr state = opened();
                  EXPECT_TRUE(run(state->_toggleSystemBoot(true)));
                  return state;
                },
                false, {}},
       }) {
    SCOPED_TRACE(c.name);
    messages.clear();
    unitEnabled(c.unit);
    ASSERT_TRUE(run(api->setAutostartEnabled(c.flag)));
    // Brings the entry in line with the starting flag through the service itself, while the store
    // can still be written.
    ASSERT_TRUE(run(autostart->setEnabled(c.flag)));
    {
      // The change runs inside this block, including the load in opened(), so each store write it
      // tries fails. The directory is back in place before the screen is opened again below.
      BlockedPreferences blocked;
      StatePtr state = c.change();
      EXPECT_EQ(entryExists(), c.on);
      // The first reads the store, whose memory keeps a value even when its write failed; the
      // second reads the document. Both must agree, so a failed change has to put the value in
      // memory back too.
      EXPECT_EQ(storedFlag(), c.on);
      EXPECT_EQ(blocked.flagOnDisk(), c.on);
      EXPECT_EQ(state->autostartEnabled(), c.on);
      EXPECT_EQ(messages, c.messages);
    }
    if (c.on) {
      EXPECT_EQ(test::readFile(entryPath()), kEntryText);
    }
    // Once start at boot is off, the login switch shows what the entry does.
    unitEnabled(false);
    StatePtr reopened = opened();
    EXPECT_EQ(reopened->loginSwitchOn(), entryExists());
  }
}

class SettingsPasswordTest : public SettingsStateTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it makes the preferences private. The new ApiService
    // replaces the one made with the fixture, and a state takes its service in makeState(), so
    // states must be made after this.
    SettingsStateTest::SetUp();
    ASSERT_FALSE(server.apiUrl.empty());
    setenv("QUENMARROW_API_URL", server.apiUrl.c_str(), 1);
    api = std::make_shared<ApiService>();  // the address is read when the object is made
    ASSERT_TRUE(run(api->login("demo", "demo", true)));
  }
  // Fills the three fields as typing would and starts nothing; the test triggers the save itself.
  void type(SettingsScreenState& s, const char* current, const char* fresh, const char* repeat) {
    s.currentText = current;
    s.newText = fresh;
    s.repeatText = repeat;
  }
  test::ControlServerProcess server;
};

// The steps build on one another: the success line set by the second is expected to remain in the
// later ones, and the password it changes is what the last checks rely on.
TEST_F(SettingsPasswordTest, FormSequence) {
  auto state = makeState();
  using Opt = std::optional<std::string>;

  // A wrong current password: the server refuses (422), the fields stay as typed.
  type(*state, "wrong", "s3cret pass", "s3cret pass");
  ASSERT_TRUE(run(state->_changePassword()));
  EXPECT_EQ(state->error(), Opt("Неверный текущий пароль"));
  EXPECT_EQ(state->success(), std::nullopt);
  EXPECT_EQ(state->currentText, "wrong");
  EXPECT_EQ(state->newText, "s3cret pass");
  EXPECT_EQ(state->repeatText, "s3cret pass");

  // The right one: busy while under way, a second save meanwhile is ignored.
  type(*state, "demo", " s3cret pass ", " s3cret pass ");
  // Started without waiting, so the busy state can be seen and a second save tried during the
  // first. The spaces round the new password must survive.
  state->changePassword();
  EXPECT_TRUE(state->saving());
  EXPECT_EQ(state->error(), std::nullopt);
  state->changePassword();
  ASSERT_TRUE(waitUntil([&] { return !state->saving(); }, 10000));
  EXPECT_EQ(state->success(), Opt("Пароль изменён"));
  EXPECT_EQ(state->error(), std::nullopt);
  EXPECT_EQ(state->currentText, "");
  EXPECT_EQ(state->newText, "");
  EXPECT_EQ(state->repeatText, "");
  // A second request would still carry "demo", which is wrong once the first has changed the
  // password, so its refusal would set the error. The pause gives that answer time to arrive.
  spin(200);
  EXPECT_EQ(state->error(), std::nullopt) << "a second request ran";

  // Empty fields: the red line comes above the green one, which stays.
  ASSERT_TRUE(run(state->_changePassword()));
  EXPECT_EQ(state->error(), Opt("Заполните все поля"));
  EXPECT_EQ(state->success(), Opt("Пароль изменён"));

  // The repeated password empty while the new one is not.
  type(*state, "x", "y", "");
  ASSERT_TRUE(run(state->_changePassword()));
  EXPECT_EQ(state->error(), Opt("Пароли не совпадают"));
  EXPECT_EQ(state->success(), Opt("Пароль изменён"));

  // The new password took effect untrimmed: the old one no longer signs in.
  EXPECT_TRUE(runExpectingFailure(ApiService().login("demo", "demo", false)));
  EXPECT_TRUE(run(ApiService().login("demo", " s3cret pass ", false)));
}

TEST_F(SettingsPasswordTest, OnlyEmptyCurrentOrNewCountsAsUnfilled) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* current;
    const char* fresh;
    const char* repeat;
    Opt error;
  };
  // Empty current or new is checked first: with "a", "", "" the new and repeated texts match, yet
  // the answer is about unfilled fields. A single space counts as filled, and "b" against "b "
  // differs, so nothing is trimmed before the comparison.
  for (const Case& c : {Case{"", "a", "a", "Заполните все поля"}, Case{"a", "", "", "Заполните все поля"},
                        Case{" ", "b", "c", "Пароли не совпадают"}, Case{"a", "b", "b ", "Пароли не совпадают"}}) {
    auto state = makeState();
    type(*state, c.current, c.fresh, c.repeat);
    ASSERT_TRUE(run(state->_changePassword()));
    EXPECT_EQ(state->error(), c.error) << c.current << "|" << c.fresh << "|" << c.repeat;
    // These mistakes are found before a request is made, so the form must not be left busy.
    EXPECT_FALSE(state->saving());
  }
}

TEST_F(SettingsPasswordTest, AnswerAfterTheScreenClosedChangesNothing) {
  auto state = makeState();
  type(*state, "wrong", "n", "n");
  int redraws = 0;
  state->onChanged = [&] { ++redraws; };
  state->changePassword();
  // The one redraw is for the form becoming busy; the answer must not add another after dispose().
  EXPECT_EQ(redraws, 1);
  state->dispose();
  spin(1000);
  EXPECT_EQ(state->error(), std::nullopt);
  // Still true although the request has had time to end: a disposed state is left exactly as it
  // was, the busy mark included.
  EXPECT_TRUE(state->saving());
  EXPECT_EQ(redraws, 1);
}

}  // namespace
}  // namespace qm
