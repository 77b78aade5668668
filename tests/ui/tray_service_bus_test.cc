// TrayService with the real StatusNotifierItem tray and a real GTK window, read and clicked over
// D-Bus the way a tray host does, on a private bus with a fake watcher.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/services/tray_service.h"
#include "app/services/vpn_service.h"
#include "core/services/api_service.h"
#include "platform/preferences/preferences_store.h"
#include "platform/tray/sni_tray.h"
#include "platform/window/gtk_window_facility.h"
#include "tests/support/control_server_process.h"
#include "tests/support/private_preferences.h"
#include "tests/support/session_bus.h"
#include "tests/support/sni_host.h"
#include "tests/support/tray_service_access.h"

namespace qm {
namespace {

// Joins a real tray item, a real GTK window, an API client logged in to a local server process and
// the service under test. Tests drive it from both ends: through the service's own methods, and
// through the host, which reads the item back and clicks over D-Bus. SetUp leaves the watcher out,
// so a test decides before init() whether there is one and whether it has a host.
class TrayServiceBusTest : public test::DefaultContextLoopTest {
 protected:
  void SetUp() override {
    DefaultContextLoopTest::SetUp();
    test::usePrivatePreferences();
    bus = std::make_unique<test::PrivateSessionBus>();
    client = std::make_unique<test::BusClient>();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Gtk::Main::init_gtkmm_internals();
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(420, 580);
    windowFacility = std::make_unique<GtkWindowFacility>(*window, nullptr);

    server = std::make_unique<test::ControlServerProcess>();
    // Set before ApiService is created below; the last argument overwrites a value inherited from
    // the environment.
    setenv("QUENMARROW_API_URL", server->apiUrl.c_str(), 1);
    // A server remembered from earlier would give the toggle something to connect to; the test of
    // enabling without one needs this entry gone.
    ASSERT_TRUE(run(PreferencesStore::instance().remove("last_server_id")));
    api = std::make_shared<ApiService>();
    ASSERT_TRUE(run(api->login("demo", "demo", true)));
    vpn = VpnService::createForTesting(VpnService::Paths());

    tray = std::make_unique<SniTray>(std::string(QM_SOURCE_DIR) + "/assets");
    host = std::make_unique<test::SniHost>(*client, tray->busName());
    TrayService::Dependencies deps;
    // Tray, window and VPN service are passed as raw pointers, so the fixture has to keep them
    // alive for as long as the service uses them; the API client is shared.
    deps.tray = tray.get();
    deps.window = windowFacility.get();
    deps.vpn = vpn.get();
    deps.api = api;
    service = TrayService::createForTesting(deps);
  }
  void TearDown() override {
    // The service goes first because it was given raw pointers to the tray and the window facility
    // destroyed below, and the host goes before the tray whose item it reads.
    service.reset();
    host.reset();
    tray.reset();
    watcher.reset();
    windowFacility.reset();
    window.reset();
    server.reset();
    client.reset();
    // What the application sent on its bus connection (the name released, objects gone) has
    // reached the daemon, and the answers already under way are handled, before it ends.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      EXPECT_TRUE(busRoundTrip(shared));
      g_object_unref(shared);
    }
    DefaultContextLoopTest::TearDown();
    // Last, so that the round trip above still had a daemon to answer it.
    bus.reset();
  }

  std::unique_ptr<test::PrivateSessionBus> bus;
  std::unique_ptr<test::BusClient> client;
  std::unique_ptr<test::FakeSniWatcher> watcher;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<GtkWindowFacility> windowFacility;
  std::unique_ptr<test::ControlServerProcess> server;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<VpnService> vpn;
  std::unique_ptr<SniTray> tray;
  std::unique_ptr<test::SniHost> host;
  std::shared_ptr<TrayService> service;
};

TEST_F(TrayServiceBusTest, EachStatusGivesItsIconTooltipAndMenu) {
  struct Case {
    const char* status;
    const char* icon;
    const char* toolTip;
    const char* toggle;
    bool toggleEnabled;
  };
  // Connecting pairs the coloured icon with the tooltip of a disconnected tunnel, and is the one
  // row whose toggle is disabled. An error status looks exactly like a disconnected one.
  const Case cases[] = {
      {"connected", "assets/icon.png", "Quenmarrow VPN — подключено", "Отключить", true},
      // The status first, then why the tunnel carries nothing.
      {"connected, silent", "assets/icon.png",
       "Quenmarrow VPN — подключено\nСервер не отвечает. Проверьте интернет или выберите другой сервер.", "Отключить",
       true},
      {"connecting", "assets/icon.png", "Quenmarrow VPN — отключено", "Подключение…", false},
      {"disconnected", "assets/icon_gray.png", "Quenmarrow VPN — отключено", "Включить", true},
      {"error: x", "assets/icon_gray.png", "Quenmarrow VPN — отключено", "Включить", true},
  };
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(run(service->init()));
  ASSERT_TRUE(service->isAvailable());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Hands the status text straight to the menu builder, so no tunnel has to reach that state.
    ASSERT_TRUE(run(TrayServiceTestAccess::rebuildMenu(*service, c.status)));
    EXPECT_EQ(run(host->toolTipTitle()).value_or("?"), c.toolTip);
    auto pixmaps = run(host->iconPixmaps());
    ASSERT_TRUE(pixmaps && !pixmaps->empty());
    // The last pixmap is compared with the asset at one point. Asset coordinates are four times
    // larger: (6, 32) in the pixmap is (24, 128) in the asset.
    test::expectArgbOf(pixmaps->back().at(6, 32), test::assetRgba(c.icon, 24, 128), c.icon);
    auto menu = run(host->menu());
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->size(), 5u);
    EXPECT_EQ((*menu)[0].label, c.toggle);
    EXPECT_EQ((*menu)[0].enabled, c.toggleEnabled);
    EXPECT_EQ((*menu)[1].type, "separator");
    EXPECT_EQ((*menu)[2].label, "Открыть окно");
    EXPECT_TRUE((*menu)[2].enabled);
    EXPECT_EQ((*menu)[3].type, "separator");
    EXPECT_EQ((*menu)[4].label, "Выход");
    EXPECT_TRUE((*menu)[4].enabled);
  }
}

TEST_F(TrayServiceBusTest, EnableWithoutALastServerShowsAndFocusesTheWindow) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(run(service->init()));
  ASSERT_FALSE(window->get_visible());
  auto menu = run(host->menu());
  ASSERT_TRUE(menu && menu->size() == 5u);
  ASSERT_EQ((*menu)[0].label, "Включить");
  ASSERT_TRUE(run(host->click((*menu)[0].id)));
  // The answer to the click does not mean the window has been raised yet, so both flags are polled
  // for up to five seconds.
  EXPECT_TRUE(waitUntil([&] { return window->get_visible() && window->is_active(); }, 5000))
      << "visible " << window->get_visible() << ", active " << window->is_active();
  EXPECT_EQ(statusText(vpn->status()), "disconnected");
  // The login from SetUp is the sole request: the click asked the server for nothing.
  EXPECT_EQ(server->requestLines(),
            std::vector<std::string>{"POST /api/v1/auth/login"});
}

TEST_F(TrayServiceBusTest, NoWatcherOnTheBusMeansNoTray) {
  // init() succeeds even without a tray; the outcome is read from isAvailable().
  ASSERT_TRUE(run(service->init()));
  EXPECT_FALSE(service->isAvailable());
}

TEST_F(TrayServiceBusTest, AWatcherWithoutAHostMeansNoTray) {
  watcher = std::make_unique<test::FakeSniWatcher>(/*hostRegistered=*/false);
  ASSERT_TRUE(run(service->init()));
  EXPECT_FALSE(service->isAvailable());
}

}  // namespace
}  // namespace qm
