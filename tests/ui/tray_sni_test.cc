// The StatusNotifierItem tray against a fake watcher on a private session bus, read back over
// D-Bus as a tray host reads it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
    spin(50);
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
  // The same icon again changes nothing a host would redraw.
  spin(100);
  const int newIcons = host->signalCount("NewIcon");
  ASSERT_TRUE(run(tray->setIcon("assets/icon_gray.png")));
  spin(100);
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
  tray->addListener(&listener);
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
  ASSERT_TRUE(waitUntil([&] { return listener.keys.size() == 3; }, 5000));
  spin(100);
  EXPECT_EQ(listener.keys, (std::vector<std::string>{"exit", "toggle", "show"}));

  tray->removeListener(&listener);
  ASSERT_TRUE(run(host->click((*menu)[4].id)));
  spin(100);
  EXPECT_EQ(listener.keys.size(), 3u);
}

TEST_F(TraySniTest, WithoutAWatcherSettingTheIconFails) {
  EXPECT_NE(setIconFailure("assets/icon.png"), "");
  EXPECT_FALSE(tray->isRegistered());
}

TEST_F(TraySniTest, AWatcherWithoutAHostIsNoTrayAndGetsNoItem) {
  watcher = std::make_unique<test::FakeSniWatcher>(/*hostRegistered=*/false);
  EXPECT_NE(setIconFailure("assets/icon.png"), "");
  EXPECT_FALSE(tray->isRegistered());
  spin(100);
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
  watcher = std::make_unique<test::FakeSniWatcher>();
  spin(300);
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
