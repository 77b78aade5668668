// The StatusNotifierItem tray against a fake watcher on a private session bus, read back over
// D-Bus as a tray host reads it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/async.h"
#include "platform/build_settings.h"
#include "platform/tray/sni_tray.h"
#include "tests/support/session_bus.h"
#include "tests/support/sni_host.h"

namespace qm {
namespace {

using test::MenuEntry;

class RecordingListener : public TrayListener {
 public:
  void onTrayMenuItemClick(const TrayMenuItem& item) override { keys.push_back(item.key); }
  std::vector<std::string> keys;
};

// The items the watcher knows, read over the application's own bus connection (the tray's). The
// watcher answers a caller's messages in order, so the answer comes after it handled every call
// the tray sent it before this one.
Task<std::vector<std::string>> watcherItems() {
  GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!connection) throw std::runtime_error("no session bus");
  GDBusConnection* c = connection.get();
  auto starter = [c](GCancellable* cancel, GAsyncReadyCallback cb, gpointer ud) {
    g_dbus_connection_call(c, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel, cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(c, res.get(), &err);
  if (!reply) {
    std::string why = err->message;
    g_error_free(err);
    throw std::runtime_error("RegisteredStatusNotifierItems: " + why);
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::vector<std::string> items;
  gsize n = 0;
  const gchar** names = g_variant_get_strv(value, &n);
  for (gsize i = 0; i < n; ++i) items.emplace_back(names[i]);
  g_free(names);
  g_variant_unref(value);
  g_variant_unref(reply);
  co_return items;
}

std::vector<TrayMenuItem> menuOf(const std::string& toggleLabel, bool toggleEnabled) {
  std::vector<TrayMenuItem> items;
  TrayMenuItem toggle;
  toggle.key = "toggle";
  toggle.label = toggleLabel;
  toggle.enabled = toggleEnabled;
  items.push_back(toggle);
  items.push_back(TrayMenuItem::separatorItem());
  TrayMenuItem show;
  show.key = "show";
  show.label = "Открыть окно";
  items.push_back(show);
  items.push_back(TrayMenuItem::separatorItem());
  TrayMenuItem exit;
  exit.key = "exit";
  exit.label = "Выход";
  items.push_back(exit);
  return items;
}

class TraySniTest : public test::DefaultContextLoopTest {
 protected:
  void SetUp() override {
    DefaultContextLoopTest::SetUp();
    bus = std::make_unique<test::PrivateSessionBus>();
    client = std::make_unique<test::BusClient>();
    tray = std::make_unique<SniTray>(std::string(QM_SOURCE_DIR) + "/assets");
    host = std::make_unique<test::SniHost>(*client, tray->busName());
  }
  void TearDown() override {
    host.reset();
    tray.reset();
    watcher.reset();
    client.reset();
    // What the application sent on its bus connection (the name released, objects gone) has
    // reached the daemon, and the answers already under way are handled, before it ends.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      EXPECT_TRUE(busRoundTrip(shared));
      g_object_unref(shared);
    }
    DefaultContextLoopTest::TearDown();
    bus.reset();
  }

  std::string registeredLine() const { return "REGISTERED " + tray->busName() + "/StatusNotifierItem"; }

  // Throws what setIcon threw, or nothing.
  std::string setIconFailure(const std::string& asset) {
    auto error = runExpectingFailure(tray->setIcon(asset), 10000);
    if (!error) return "";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "?";
  }

  std::unique_ptr<test::PrivateSessionBus> bus;
  std::unique_ptr<test::BusClient> client;
  std::unique_ptr<test::FakeSniWatcher> watcher;
  std::unique_ptr<SniTray> tray;
  std::unique_ptr<test::SniHost> host;
};

TEST_F(TraySniTest, RegistersItsBusNameAndExportsTheItemProperties) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(run(tray->setIcon("assets/icon.png")));
  EXPECT_TRUE(tray->isRegistered());
  EXPECT_EQ(watcher->count(registeredLine()), 1) << watcher->log();
  EXPECT_EQ(tray->busName().rfind("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0), 0u);

  auto text = [&](const char* name) -> std::string {
    auto v = run(host->itemProperty(name));
    if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING)) return "<not a string>";
    return g_variant_get_string(v->get(), nullptr);
  };
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Id"), build::kApplicationId);
  EXPECT_EQ(text("Title"), "Quenmarrow VPN");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("IconName"), "");
  auto menuPath = run(host->itemProperty("Menu"));
  ASSERT_TRUE(menuPath);
  EXPECT_STREQ(g_variant_get_string(menuPath->get(), nullptr), "/MenuBar");
  auto isMenu = run(host->itemProperty("ItemIsMenu"));
  ASSERT_TRUE(isMenu);
  EXPECT_TRUE(g_variant_get_boolean(isMenu->get()));
  auto windowId = run(host->itemProperty("WindowId"));
  ASSERT_TRUE(windowId);
  EXPECT_EQ(g_variant_get_int32(windowId->get()), 0);
}

TEST_F(TraySniTest, IconPixmapIsArgbInNetworkOrderAndFollowsTheIcon) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(run(tray->setIcon("assets/icon.png")));
  auto coloured = run(host->iconPixmaps());
  ASSERT_TRUE(coloured);
  std::vector<int> sizes;
  for (auto& p : *coloured) {
    sizes.push_back(p.width);
    EXPECT_EQ(p.width, p.height);
    EXPECT_EQ(p.argb.size(), static_cast<size_t>(p.width) * p.height * 4);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
  const auto& big = coloured->back();
  // The corner outside the round icon is transparent; the ring at the left edge is opaque.
  EXPECT_EQ(big.at(0, 0)[0], 0);
  test::expectArgbOf(big.at(6, 32), test::assetRgba("assets/icon.png", 24, 128), "coloured ring");

  ASSERT_TRUE(run(tray->setIcon("assets/icon_gray.png")));
  ASSERT_TRUE(waitUntil([&] { return host->signalCount("NewIcon") >= 1; }, 5000));
  auto grey = run(host->iconPixmaps());
  ASSERT_TRUE(grey);
  ASSERT_FALSE(grey->empty());
  test::expectArgbOf(grey->back().at(6, 32), test::assetRgba("assets/icon_gray.png", 24, 128), "grey ring");
  // The same icon again changes nothing a host would redraw. An answer from the item travels
  // behind every signal it sent before it: once it is in, those signals are counted.
  ASSERT_TRUE(run(host->itemProperty("Status")));
  const int newIcons = host->signalCount("NewIcon");
  ASSERT_TRUE(run(tray->setIcon("assets/icon_gray.png")));
  ASSERT_TRUE(run(host->itemProperty("Status")));
  EXPECT_EQ(host->signalCount("NewIcon"), newIcons);
}

TEST_F(TraySniTest, ToolTipCarriesTheTextAsItsTitleAndAnnouncesEachChange) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(run(tray->setIcon("assets/icon.png")));
  ASSERT_TRUE(run(tray->setToolTip("Quenmarrow VPN — подключено")));
  EXPECT_EQ(run(host->toolTipTitle()).value_or(""), "Quenmarrow VPN — подключено");
  ASSERT_TRUE(run(tray->setToolTip("Quenmarrow VPN — отключено")));
  EXPECT_EQ(run(host->toolTipTitle()).value_or(""), "Quenmarrow VPN — отключено");
  EXPECT_TRUE(waitUntil([&] { return host->signalCount("NewToolTip") == 2; }, 5000));
}

TEST_F(TraySniTest, MenuShowsLabelsEnabledStatesAndSeparatorsAndUpdatesInPlace) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(run(tray->setIcon("assets/icon.png")));
  ASSERT_TRUE(run(tray->setContextMenu(menuOf("Подключение…", false))));
  auto first = run(host->menu());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 5u);
  EXPECT_EQ((*first)[0].label, "Подключение…");
  EXPECT_FALSE((*first)[0].enabled);
  EXPECT_EQ((*first)[1].type, "separator");
  EXPECT_EQ((*first)[2].label, "Открыть окно");
  EXPECT_TRUE((*first)[2].enabled);
  EXPECT_EQ((*first)[3].type, "separator");
  EXPECT_EQ((*first)[4].label, "Выход");
  EXPECT_TRUE((*first)[4].enabled);

  ASSERT_TRUE(run(tray->setContextMenu(menuOf("Отключить", true))));
  EXPECT_TRUE(waitUntil([&] { return host->signalCount("ItemsPropertiesUpdated") >= 1; }, 5000))
      << "hosts that already read the menu learn of the change";
  auto second = run(host->menu());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 5u);
  EXPECT_EQ((*second)[0].label, "Отключить");
  EXPECT_TRUE((*second)[0].enabled);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*second)[i].id, (*first)[i].id) << "the same entries, updated";
}

TEST_F(TraySniTest, ClickOverDBusReachesTheListenersWithTheItemKey) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  RecordingListener listener;
  // Hears every click to the end: the last one it gets marks that all before it were delivered.
  RecordingListener witness;
  tray->addListener(&listener);
  tray->addListener(&witness);
  ASSERT_TRUE(run(tray->setIcon("assets/icon.png")));
  ASSERT_TRUE(run(tray->setContextMenu(menuOf("Включить", true))));
  auto menu = run(host->menu());
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->size(), 5u);
  ASSERT_TRUE(run(host->click((*menu)[4].id)));
  ASSERT_TRUE(run(host->click((*menu)[0].id)));
  ASSERT_TRUE(waitUntil([&] { return listener.keys.size() == 2; }, 5000));
  EXPECT_EQ(listener.keys, (std::vector<std::string>{"exit", "toggle"}));

  // A disabled item and a separator cannot be clicked in a real menu; a stray event does nothing.
  ASSERT_TRUE(run(tray->setContextMenu(menuOf("Подключение…", false))));
  ASSERT_TRUE(run(host->click((*menu)[0].id)));
  ASSERT_TRUE(run(host->click((*menu)[1].id)));
  ASSERT_TRUE(run(host->click((*menu)[2].id)));
  // Clicks reach the listeners in the order the item answered them: what the stray ones set
  // going would come before "show".
  ASSERT_TRUE(waitUntil([&] { return listener.keys.size() == 3; }, 5000));
  EXPECT_EQ(listener.keys, (std::vector<std::string>{"exit", "toggle", "show"}));

  tray->removeListener(&listener);
  ASSERT_TRUE(run(host->click((*menu)[4].id)));
  ASSERT_TRUE(waitUntil([&] { return witness.keys.size() == 4; }, 5000));
  EXPECT_EQ(witness.keys, (std::vector<std::string>{"exit", "toggle", "show", "exit"}));
  EXPECT_EQ(listener.keys.size(), 3u);
}

// The application sets the icon, tooltip and menu one after the other without waiting in
// between: every call that comes while the item is still starting must go on once it is up.
TEST_F(TraySniTest, CallsThatComeDuringStartUpAllGoOn) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  std::vector<std::pair<std::string, Task<void>>> calls;
  calls.emplace_back("setIcon", tray->setIcon("assets/icon.png"));
  calls.emplace_back("setToolTip", tray->setToolTip("Quenmarrow VPN"));
  calls.emplace_back("setContextMenu", tray->setContextMenu(menuOf("Подключить", true)));
  calls.emplace_back("setIcon again", tray->setIcon("assets/icon_gray.png"));
  for (auto& [name, call] : calls) call.start();
  waitUntil([&] {
    for (auto& [name, call] : calls)
      if (!call.done()) return false;
    return true;
  });
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(call.done()) << "still waiting";
    EXPECT_NO_THROW(call.result());
  }
  EXPECT_TRUE(tray->isRegistered());
  EXPECT_EQ(watcher->count(registeredLine()), 1) << watcher->log();
}

// A tray that goes away between a click and the turn of the loop that hands the click to the
// listeners hands it to nobody.
TEST_F(TraySniTest, ClickOnATrayDestroyedBeforeItIsDeliveredReachesNobody) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  RecordingListener listener;
  tray->addListener(&listener);
  ASSERT_TRUE(run(tray->setIcon("assets/icon.png")));
  ASSERT_TRUE(run(tray->setContextMenu(menuOf("Включить", true))));
  auto menu = run(host->menu());
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->size(), 5u);

  // While a source at default priority is always ready, no idle-priority source runs: the
  // delivery stays queued for as long as the test needs.
  GSource* holdIdles = g_idle_source_new();
  g_source_set_priority(holdIdles, G_PRIORITY_DEFAULT);
  g_source_set_callback(holdIdles, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(holdIdles, _ctx);
  ASSERT_TRUE(run(host->click((*menu)[4].id)));
  // The menu server acts on the click from a zero-delay timer it started before answering. A
  // timer of the same length started after the answer comes due no earlier and, at the same
  // priority, runs after it: once it has run, the tray has taken the click.
  ASSERT_TRUE(run([]() -> Task<void> { co_await sleepFor(0); }()));
  host.reset();
  tray.reset();
  g_source_destroy(holdIdles);
  g_source_unref(holdIdles);
  ASSERT_TRUE(runUntilIdle());
  EXPECT_TRUE(listener.keys.empty());
}

TEST_F(TraySniTest, WithoutAWatcherSettingTheIconFails) {
  EXPECT_NE(setIconFailure("assets/icon.png"), "");
  EXPECT_FALSE(tray->isRegistered());
}

TEST_F(TraySniTest, AWatcherWithoutAHostIsNoTrayAndGetsNoItem) {
  watcher = std::make_unique<test::FakeSniWatcher>(/*hostRegistered=*/false);
  EXPECT_NE(setIconFailure("assets/icon.png"), "");
  EXPECT_FALSE(tray->isRegistered());
  // Anything the tray sent the watcher is handled before this answer.
  ASSERT_TRUE(run(watcherItems()));
  EXPECT_EQ(watcher->count(registeredLine()), 0) << watcher->log();
}

TEST_F(TraySniTest, AMissingIconFileFails) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  EXPECT_NE(setIconFailure("assets/no_such_icon.png"), "");
}

TEST_F(TraySniTest, RegistersAgainWhenTheWatcherComesBack) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(run(tray->setIcon("assets/icon.png")));
  ASSERT_TRUE(tray->isRegistered());

  watcher.reset();  // the panel goes away
  ASSERT_TRUE(waitUntil([&] { return !tray->isRegistered(); }, 5000));
  EXPECT_NE(setIconFailure("assets/icon_gray.png"), "") << "nobody shows the icon now";

  watcher = std::make_unique<test::FakeSniWatcher>();  // and comes back
  ASSERT_TRUE(waitUntil([&] { return watcher->count(registeredLine()) == 1; }, 5000)) << watcher->log();
  EXPECT_TRUE(waitUntil([&] { return tray->isRegistered(); }, 5000));
  EXPECT_TRUE(run(tray->setIcon("assets/icon.png")));
}

TEST_F(TraySniTest, AnItemNeverShownDoesNotAppearWhenAWatcherComesLater) {
  EXPECT_NE(setIconFailure("assets/icon.png"), "");
  // The test watches the watcher's name on the tray's connection too, subscribed after the
  // tray: the same bus signal reaches the tray's handler first, then this one.
  struct Seen {
    bool known = false;
    bool appeared = false;
  } seen;
  GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  ASSERT_TRUE(connection);
  const guint watch = g_bus_watch_name_on_connection(
      connection.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<Seen*>(p)->appeared = true; },
      [](GDBusConnection*, const gchar*, gpointer p) { static_cast<Seen*>(p)->known = true; }, &seen, nullptr);
  ASSERT_TRUE(waitUntil([&] { return seen.known; }, 5000)) << "the watch never learned that nobody owns the name";
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(waitUntil([&] { return seen.appeared; }, 5000));
  // Were the tray to register now, it would make two calls to the watcher, each once the one
  // before was answered. Two calls behind them, likewise one after the other, are answered
  // only after the watcher handled both.
  ASSERT_TRUE(run(watcherItems()));
  ASSERT_TRUE(run(watcherItems()));
  g_bus_unwatch_name(watch);
  EXPECT_EQ(watcher->count(registeredLine()), 0) << watcher->log();
  EXPECT_FALSE(tray->isRegistered());
}

TEST_F(TraySniTest, ItsNameLeavesTheBusWithTheTray) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  ASSERT_TRUE(run(tray->setIcon("assets/icon.png")));
  const std::string name = tray->busName();
  EXPECT_TRUE(client->nameHasOwner(name));
  host.reset();
  tray.reset();
  EXPECT_TRUE(waitUntil([&] { return !client->nameHasOwner(name); }, 5000));
  EXPECT_TRUE(waitUntil([&] { return watcher->log().find("UNREGISTERED " + name) != std::string::npos; }, 5000));
}

// No bus at all (a session without D-Bus): no tray.
class TrayNoBusTest : public test::DefaultContextLoopTest {};

TEST_F(TrayNoBusTest, EverySetIconFails) {
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
  SniTray tray(std::string(QM_SOURCE_DIR) + "/assets");
  EXPECT_TRUE(runExpectingFailure(tray.setIcon("assets/icon.png")));
  EXPECT_TRUE(runExpectingFailure(tray.setIcon("assets/icon.png")));
  EXPECT_FALSE(tray.isRegistered());
}

}  // namespace
}  // namespace qm
