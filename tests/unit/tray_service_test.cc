// TrayService against a recording tray and window, the real VpnService with its stand-in
// programs, and the real ApiService against the local control server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/process_exit.h"
#include "app/services/tray_service.h"
#include "core/services/api_service.h"
#include "platform/async/spawn.h"
#include "platform/preferences/preferences_store.h"
#include "tests/support/fake_facilities.h"
#include "tests/support/control_server_process.h"
#include "tests/support/private_preferences.h"
#include "tests/support/tray_service_access.h"
#include "tests/support/vpn_service_fixture.h"

#include "app/services/bypass_apps.h"
#include "app/services/bypass_launcher.h"

namespace qm {
namespace {

using Texts = std::vector<std::string>;

// The three menus differ in the toggle entry alone. The idle one is also what an error status
// leaves, so a failed connect can be retried from the tray.
const char* kIdleMenu = "menu toggle:Включить | - | show:Открыть окно | - | exit:Выход";
const char* kConnectingMenu = "menu toggle:Подключение… (off) | - | show:Открыть окно | - | exit:Выход";
const char* kConnectedMenu = "menu toggle:Отключить | - | show:Открыть окно | - | exit:Выход";
// There are only two tooltips: "connecting" and an error both show the disconnected one, while the
// icon is already coloured for "connecting".
const char* kTipOn = "tooltip Quenmarrow VPN — подключено";
const char* kTipOff = "tooltip Quenmarrow VPN — отключено";
const char* kIconOn = "icon assets/icon.png";
const char* kIconOff = "icon assets/icon_gray.png";

class TrayServiceTest : public test::VpnServiceFixture {
 protected:
  // Private preferences come first so that nothing below touches the user's own. The control
  // server has to run, and its URL has to be in the environment, before the login that goes to it.
  void SetUp() override {
    test::usePrivatePreferences();
    VpnServiceFixture::SetUp();
    // GTEST_SKIP in the base class leaves only the base SetUp, so this one has to stop by itself.
    // The pointers then stay null, which TearDown's resets accept.
    if (IsSkipped()) return;
    server = std::make_unique<test::ControlServerProcess>();
    setenv("QUENMARROW_API_URL", server->apiUrl.c_str(), 1);
    // The toggle's path depends on a stored last server. Clearing it makes each test say for
    // itself whether there is one.
    for (const char* key : {"last_server_id", "wg_config_1", "bypass_cidrs_1"})
      ASSERT_TRUE(run(PreferencesStore::instance().remove(key)));
    api = std::make_shared<ApiService>();
    ASSERT_TRUE(run(api->login("demo", "demo", true)));
    // The tray, the window and the VPN service are passed as plain pointers that this fixture
    // keeps owning, so they have to outlive the service.
    TrayService::Dependencies deps;
    deps.tray = &tray;
    deps.window = &window;
    deps.vpn = vpn.get();
    deps.api = api;
    // A reason here means that applications cannot run around the tunnel, which keeps bypass
    // entries out of the menus expected by default.
    deps.bypassUnavailable = [] { return std::optional<std::string>(bypass_texts::kNoCgroup2); };
    // Kept so that a test can build a second service from the same parts, with or without a field
    // changed.
    baseDeps = deps;
    service = TrayService::createForTesting(deps);
    // Stands in for the end of the process, so an exit click is counted and timed while the test
    // goes on. It captures the fixture and therefore must not stay set after it.
    app::setEndProcessHookForTesting([this] {
      ++ends;
      endedAt = g_get_monotonic_time();
    });
  }
  // The hook goes first because it points into this fixture, then the service, and only then the
  // server and the base fixture's VPN parts that it uses.
  void TearDown() override {
    app::setEndProcessHookForTesting(nullptr);
    service.reset();
    server.reset();
    VpnServiceFixture::TearDown();
  }

  // Drops what init recorded, so a test compares only what its own steps cause. A failed
  // ASSERT_TRUE in here leaves this helper only, not the test that called it.
  void initAndForget() {
    ASSERT_TRUE(run(service->init()));
    published();
    tray.ops.clear();
  }
  // Connects through the VPN service itself rather than by a tray click, so a test can start from
  // a live tunnel without using the toggle.
  bool connected() {
    if (!connect("[Interface]\nPrivateKey = a2V5\nAddress = 10.66.0.2/32\n", {})) return false;
    published();
    return statusText(vpn->status()) == "connected";
  }
  Texts serverRequests() { return server->requestLines(); }
  int countOf(const Texts& all, const std::string& line) { return static_cast<int>(std::count(all.begin(), all.end(), line)); }
  // Counts helper runs by their first argument: element 0 is the program and element 1 the verb,
  // so the size is checked before the verb is read.
  size_t helperCalls(const std::string& verb) {
    size_t n = 0;
    for (auto& c : fakes.callsOf("tunnel_helper"))
      if (c.size() > 1 && c[1] == verb) ++n;
    return n;
  }

  test::FakeTray tray;
  test::FakeWindow window;
  std::unique_ptr<test::ControlServerProcess> server;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<TrayService> service;
  TrayService::Dependencies baseDeps;
  int ends = 0;
  // Microseconds of the monotonic clock, comparable with other g_get_monotonic_time readings.
  gint64 endedAt = 0;
};

// The coloured icon is the attempt that decides whether there is a tray at all, as the next test
// shows. The other three operations draw the disconnected status.
TEST_F(TrayServiceTest, InitSetsTheIconTwiceThenTooltipAndMenuOfTheCurrentStatus) {
  ASSERT_TRUE(run(service->init()));
  EXPECT_EQ(tray.ops, (Texts{kIconOn, kIconOff, kTipOff, kIdleMenu}));
  EXPECT_TRUE(service->isAvailable());
  EXPECT_EQ(tray.listeners.size(), 1u);

  ASSERT_TRUE(run(service->init()));  // runs its body once
  EXPECT_EQ(tray.ops.size(), 4u);
  EXPECT_EQ(tray.listeners.size(), 1u);
}

// The fake records an attempt even when it is told to fail it, so the single icon line is the
// refused one and everything after it would be an extra operation.
TEST_F(TrayServiceTest, NoIconAtStartMeansNoTrayNoMenuAndNoSubscription) {
  tray.iconFailures = 1;
  ASSERT_TRUE(run(service->init()));
  EXPECT_FALSE(service->isAvailable());
  EXPECT_EQ(tray.ops, (Texts{kIconOn}));
  ASSERT_TRUE(connected());
  EXPECT_EQ(tray.ops, (Texts{kIconOn})) << "published statuses change nothing";
}

TEST_F(TrayServiceTest, EveryPublishedStatusRebuildsAndTheIconChangesOnlyWithTheActivity) {
  initAndForget();
  ASSERT_TRUE(connected());  // publishes "connecting", then "connected"
  // "connecting" brings icon, tooltip and menu. "connected" finds the coloured icon already set
  // and brings only tooltip and menu, which makes five operations.
  EXPECT_EQ(tray.ops, (Texts{kIconOn, kTipOff, kConnectingMenu, kTipOn, kConnectedMenu}));

  tray.ops.clear();
  // Only "up" fails. Connecting again first takes the live tunnel down, so "down" still has to
  // delete the real interface, whose name is the configuration's file name without .conf.
  helperScript(
      "case \"$1\" in up) echo 'tunnel_helper: refused' >&2; exit 1 ;;"
      " down) \"$QM_REAL_IP\" link del \"$(basename \"$2\" .conf)\" ;; esac");
  ASSERT_TRUE(connect("[Interface]\nPrivateKey = a2V5\n", {}));
  published();
  ASSERT_EQ(statusText(vpn->status()).rfind("error: ", 0), 0u) << statusText(vpn->status());
  // Taking the old tunnel down publishes nothing; "connecting" keeps the coloured icon; the
  // error brings the grey one.
  EXPECT_EQ(tray.ops, (Texts{kTipOff, kConnectingMenu, kIconOff, kTipOff, kIdleMenu}));
}

TEST_F(TrayServiceTest, AFailedStepOfARebuildLeavesTheOthersAndTheIconIsTriedAgain) {
  initAndForget();
  tray.iconFailures = 1;
  tray.toolTipFailures = 1;
  // Icon and tooltip are both refused here, yet the menu still follows. The refused icon is not
  // remembered as shown, which is why the next rebuild for the same status sends it again.
  ASSERT_TRUE(run(TrayServiceTestAccess::rebuildMenu(*service, "connected")));
  EXPECT_EQ(tray.ops, (Texts{kIconOn, kTipOn, kConnectedMenu}));

  tray.ops.clear();
  tray.menuFailures = 1;
  ASSERT_TRUE(run(TrayServiceTestAccess::rebuildMenu(*service, "connected")));
  EXPECT_EQ(tray.ops, (Texts{kIconOn, kTipOn, kConnectedMenu})) << "the icon was not taken, so it comes again";

  tray.ops.clear();
  // The second rebuild's icon was taken and "connecting" uses the same one, so no icon operation
  // is expected, although the menu failed in between.
  ASSERT_TRUE(run(TrayServiceTestAccess::rebuildMenu(*service, "connecting")));
  EXPECT_EQ(tray.ops, (Texts{kTipOff, kConnectingMenu}));
  EXPECT_TRUE(service->isAvailable());
}

TEST_F(TrayServiceTest, ToggleConnectsToTheLastServerWithoutStoringWhatWasIssued) {
  ASSERT_TRUE(run(api->setLastServerId(1)));
  initAndForget();
  tray.click("toggle");
  ASSERT_TRUE(waitUntil([&] { return statusText(vpn->status()) == "connected"; }, 15000)) << statusText(vpn->status());
  // The status can read "connected" before the click's own work is over. Waiting for it to finish
  // keeps a late store or request from escaping the checks below.
  ASSERT_TRUE(waitUntil([&] { return !TrayServiceTestAccess::busy(*service); }));
  EXPECT_EQ(countOf(serverRequests(), "POST /api/v1/connect"), 1);
  EXPECT_EQ(helperCalls("up"), 1u);
  EXPECT_NE(seenConfig().find("[Peer]"), std::string::npos) << "the issued configuration went up";
  auto storedConfig = run(api->getWgConfig(1));
  // Two layers: the read itself has to succeed, and what it returns has to be empty.
  ASSERT_TRUE(storedConfig);
  EXPECT_FALSE(*storedConfig);
  // A failed read becomes the non-empty list {"?"}, so it fails this check instead of passing for
  // an empty list.
  EXPECT_TRUE(run(api->getBypassCidrs(1)).value_or(Texts{"?"}).empty());
  EXPECT_TRUE(window.ops.empty());
  EXPECT_TRUE(fakes.callsOf("install_service").empty()) << "no boot-service refresh";
}

TEST_F(TrayServiceTest, ASecondClickWhileAConnectRunsIsDropped) {
  ASSERT_TRUE(run(api->setLastServerId(1)));
  // Held before the click, so the connect cannot finish before the further clicks arrive.
  hold("up");
  initAndForget();
  tray.click("toggle");
  ASSERT_TRUE(waitForCall("tunnel_helper", "up"));
  EXPECT_EQ(statusText(vpn->status()), "connecting");
  tray.click("toggle");  // would disconnect if it were not dropped
  tray.click("toggle");
  release("up");
  // Waits for the click's work rather than for a status, so that a wrongly accepted click has
  // shown up in the counts: as a "down", a second "up" or another request.
  ASSERT_TRUE(waitUntil([&] { return !TrayServiceTestAccess::busy(*service); }, 15000));
  published();
  EXPECT_EQ(statusText(vpn->status()), "connected");
  EXPECT_EQ(helperCalls("up"), 1u);
  EXPECT_EQ(helperCalls("down"), 0u);
  auto requests = serverRequests();
  EXPECT_EQ(countOf(requests, "POST /api/v1/connect"), 1);
  EXPECT_EQ(countOf(requests, "DELETE /api/v1/connect"), 0);
}

TEST_F(TrayServiceTest, ToggleWhileConnectedTakesTheTunnelDownAndTellsTheServer) {
  initAndForget();
  ASSERT_TRUE(connected());
  tray.click("toggle");
  ASSERT_TRUE(waitUntil([&] { return !TrayServiceTestAccess::busy(*service); }, 15000));
  EXPECT_EQ(statusText(vpn->status()), "disconnected");
  EXPECT_EQ(helperCalls("down"), 1u);
  EXPECT_EQ(countOf(serverRequests(), "DELETE /api/v1/connect"), 1);
}

TEST_F(TrayServiceTest, ARefusedConnectShowsNothingAndTheNextClickWorks) {
  ASSERT_TRUE(run(api->setLastServerId(99)));  // the server does not know it
  initAndForget();
  tray.click("toggle");
  // Seeing the request first proves that the click's work has begun. Only then does an idle
  // service mean that the refusal was handled.
  ASSERT_TRUE(waitUntil([&] { return countOf(serverRequests(), "POST /api/v1/connect") == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !TrayServiceTestAccess::busy(*service); }));
  published();
  EXPECT_EQ(statusText(vpn->status()), "disconnected");
  EXPECT_EQ(helperCalls("up"), 0u);
  EXPECT_TRUE(tray.ops.empty());
  EXPECT_TRUE(window.ops.empty());

  // A refusal has to release the busy state, or this second click would be dropped like those
  // during a running connect.
  ASSERT_TRUE(run(api->setLastServerId(1)));
  tray.click("toggle");
  EXPECT_TRUE(waitUntil([&] { return statusText(vpn->status()) == "connected"; }, 15000)) << statusText(vpn->status());
}

TEST_F(TrayServiceTest, WithoutALastServerTheToggleShowsAndFocusesTheWindowOnly) {
  initAndForget();
  tray.click("toggle");
  ASSERT_TRUE(waitUntil([&] { return window.ops.size() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return !TrayServiceTestAccess::busy(*service); }));
  EXPECT_EQ(window.ops, (Texts{"show", "focus"}));
  EXPECT_EQ(countOf(serverRequests(), "POST /api/v1/connect"), 0);
  EXPECT_TRUE(fakes.calls().empty());
  EXPECT_EQ(statusText(vpn->status()), "disconnected");
}

TEST_F(TrayServiceTest, ShowBringsTheWindowBackAndUnknownKeysDoNothing) {
  initAndForget();
  window.visible = false;
  tray.click("show");
  EXPECT_TRUE(waitUntil([&] { return window.ops.size() == 2; }));
  EXPECT_EQ(window.ops, (Texts{"show", "focus"}));
  tray.click("settings");
  // Nothing signals that a click was ignored, so the loop simply runs for a while to give a wrong
  // reaction time to appear.
  spin(50);
  EXPECT_EQ(window.ops.size(), 2u);
  EXPECT_EQ(ends, 0);
}

class TrayServiceBypassTest : public TrayServiceTest {
 protected:
  // The application folder is replaced and filled before the base SetUp builds the service.
  // Nothing follows that call, so a skip in it needs no check here.
  void SetUp() override {
    const std::string apps = data.path();
    BypassApps::useApplicationFoldersForTesting({apps});
    test::writeFile(apps + "/calc.desktop", "[Desktop Entry]\nType=Application\nName=Калькулятор\nExec=env calc-bin %F\n");
    test::writeFile(apps + "/mail.desktop", "[Desktop Entry]\nType=Application\nName=Почта\nExec=env mail-bin\n");
    TrayServiceTest::SetUp();
  }
  test::TempDir data;
};

// The applications the user runs around the tunnel, each an entry "Открыть без VPN: NAME" after
// "Открыть окно", as their desktop entries name them (one no longer installed is left out);
// the menu follows a change in the settings at once, a click launches the entry's command, and
// where the machine cannot run them around the tunnel there is no such entry.
TEST_F(TrayServiceBypassTest, OffersTheChosenApplicationsAroundTheTunnel) {
  // gone.desktop has no file in the folder, so the choice holds an entry that the menu has to
  // leave out.
  ASSERT_TRUE(run(BypassApps::setChosen({"calc.desktop", "gone.desktop"})));

  std::vector<DesktopApp> launched;
  TrayService::Dependencies deps = baseDeps;
  // No reason given means that bypassing is available, the opposite of the fixture's default.
  deps.bypassUnavailable = [] { return std::optional<std::string>(); };
  // Records the application instead of starting it and reports no error. The parameter is taken by
  // value so that the coroutine holds its own copy.
  deps.bypassLaunch = [&launched](DesktopApp app) -> Task<std::optional<std::string>> {
    launched.push_back(std::move(app));
    co_return std::nullopt;
  };
  service = TrayService::createForTesting(deps);
  ASSERT_TRUE(run(service->init()));
  EXPECT_EQ(tray.ops.back(),
            "menu toggle:Включить | - | show:Открыть окно | - | bypass:calc.desktop:Открыть без VPN: Калькулятор | - | "
            "exit:Выход");

  tray.ops.clear();
  // The menu keeps the order of the choice, not that of the names: mail.desktop now comes before
  // calc.desktop.
  ASSERT_TRUE(run(BypassApps::setChosen({"mail.desktop", "calc.desktop"})));
  const std::string both =
      "menu toggle:Включить | - | show:Открыть окно | - | bypass:mail.desktop:Открыть без VPN: Почта | "
      "bypass:calc.desktop:Открыть без VPN: Калькулятор | - | exit:Выход";
  // The test asks for no rebuild; the changed choice alone has to bring the new menu, so it is
  // waited for.
  ASSERT_TRUE(waitUntil([&] { return !tray.ops.empty() && tray.ops.back() == both; })) << ::testing::PrintToString(tray.ops);

  tray.click("bypass:calc.desktop");
  ASSERT_TRUE(waitUntil([&] { return launched.size() == 1; }));
  EXPECT_EQ(launched[0].id, "calc.desktop");
  // The entry's Exec is "env calc-bin %F". The placeholder for files is dropped, since the tray
  // passes none.
  EXPECT_EQ(launched[0].command, (std::vector<std::string>{"env", "calc-bin"}));
  tray.click("bypass:gone.desktop");
  spin(50);
  EXPECT_EQ(launched.size(), 1u) << "nothing to start for an entry that is gone";

  // Unavailable here: the same choice offers nothing.
  tray.ops.clear();
  // The stored choice is unchanged and only the dependencies differ, so the missing entries come
  // from the unavailability alone.
  service = TrayService::createForTesting(baseDeps);
  ASSERT_TRUE(run(service->init()));
  EXPECT_EQ(tray.ops.back(), std::string(kIdleMenu));
}

TEST_F(TrayServiceTest, ExitWhileConnectedLeavesTheTunnelTellsTheServerAndEnds) {
  initAndForget();
  ASSERT_TRUE(connected());
  tray.click("exit");
  ASSERT_TRUE(waitUntil([&] { return ends == 1; }, 15000));
  // Looked at as soon as the end was recorded, without further waiting: the tunnel and the server
  // are dealt with before the process ends.
  EXPECT_EQ(helperCalls("down"), 1u);
  EXPECT_EQ(countOf(serverRequests(), "DELETE /api/v1/connect"), 1);
}

TEST_F(TrayServiceTest, ExitEndsAfterThreeSecondsWhenTheTunnelToolHangs) {
  initAndForget();
  ASSERT_TRUE(connected());
  hold("down");  // a prompt nobody answers
  // Taken before the click, so the measured span cannot come out shorter than the real wait.
  const gint64 clickedAt = g_get_monotonic_time();
  tray.click("exit");
  ASSERT_TRUE(waitUntil([&] { return ends == 1; }, 10000));
  // In microseconds: 2900 * 1000 is 2.9 seconds, which leaves a tenth of a second of slack below
  // the three-second limit.
  EXPECT_GE(endedAt - clickedAt, 2900 * 1000) << "it waits for the tunnel first";
  EXPECT_EQ(statusText(vpn->status()), "connected") << "the limit ended the wait: the held tool is still at work";
  EXPECT_EQ(helperCalls("down"), 1u);
  EXPECT_EQ(countOf(serverRequests(), "DELETE /api/v1/connect"), 0) << "the server is not told";
}

TEST_F(TrayServiceTest, ExitWhileConnectingEndsAtOnceAndLeavesTheTunnelAlone) {
  hold("up");
  initAndForget();
  // Started without waiting for it, because the held helper would keep a run() here from
  // returning.
  spawn(vpn->connect("[Interface]\nPrivateKey = a2V5\n", {}));
  ASSERT_TRUE(waitForCall("tunnel_helper", "up"));
  tray.click("exit");
  // One second is well under the three-second limit of a connected exit, so a wait for the tunnel
  // would fail here.
  ASSERT_TRUE(waitUntil([&] { return ends == 1; }, 1000));
  EXPECT_EQ(helperCalls("down"), 0u);
  EXPECT_EQ(countOf(serverRequests(), "DELETE /api/v1/connect"), 0);
  // The held helper has to be let go, both to show that the exit did not cancel the connect and to
  // let it finish before the fixture is taken down.
  release("up");
  ASSERT_TRUE(waitUntil([&] { return statusText(vpn->status()) == "connected"; }, 15000)) << "the connect went on";
}

// The real end of the process: this test's body runs again in a child process, which must end
// with status 0 although the tunnel tool never answers.
TEST_F(TrayServiceTest, ExitEndsTheProcessWithStatusZeroWhenTheTunnelToolNeverReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  initAndForget();
  ASSERT_TRUE(connected());
  hold("down");
  // SetUp's hook would only count the exit, so the child removes it first. The endless loop then
  // keeps events running until the exit itself ends the process.
  EXPECT_EXIT(
      {
        app::setEndProcessHookForTesting(nullptr);
        tray.click("exit");
        for (;;) g_main_context_iteration(_ctx, TRUE);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm
