// The real program with and without a tray host on a private session bus: what closing the
// window does, and the tray menu's window and exit items, all driven from outside.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/session_bus.h"
#include "tests/support/sni_host.h"

namespace qm {
namespace {

using test::AppProcess;

class TrayAppTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    bus = std::make_unique<test::PrivateSessionBus>();
    client = std::make_unique<test::BusClient>();
  }
  void TearDown() override {
    host.reset();
    client.reset();
    watcher.reset();
    LoopTest::TearDown();
    bus.reset();
  }
  std::map<std::string, std::string> env() {
    return {{"XDG_RUNTIME_DIR", _runtime.path()},
            {"HOME", _home.path()},
            {"XDG_CONFIG_HOME", _home / "config"},
            {"DBUS_SESSION_BUS_ADDRESS", bus->address()}};
  }
  static std::string itemName(const AppProcess& app) {
    return "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
  }
  // Waits until the program's item is registered with the watcher.
  bool inTray(const AppProcess& app) {
    const std::string line = "REGISTERED " + itemName(app) + "/StatusNotifierItem";
    return waitUntil([&] { return watcher->count(line) == 1; }, 10000);
  }
  bool viewable(unsigned long xid) {
    auto g = test::windowGeometry(xid);
    return g && g->viewable;
  }
  // The menu entry with this label, as the host reads it.
  std::optional<int> menuId(const std::string& label) {
    auto menu = run(host->menu());
    if (!menu) return std::nullopt;
    for (auto& e : *menu)
      if (e.label == label) return e.id;
    return std::nullopt;
  }

  test::TempDir _runtime;
  test::TempDir _home;
  std::unique_ptr<test::PrivateSessionBus> bus;
  std::unique_ptr<test::BusClient> client;
  std::unique_ptr<test::FakeSniWatcher> watcher;
  std::unique_ptr<test::SniHost> host;
};

TEST_F(TrayAppTest, WithoutATrayClosingTheWindowEndsTheProgramWithZero) {
  AppProcess app({}, env());
  auto xid = app.waitForFirstFrame(_ctx);
  ASSERT_TRUE(xid);
  ASSERT_TRUE(test::sendDeleteWindow(*xid));
  EXPECT_EQ(app.waitForExit(_ctx), 0);
}

TEST_F(TrayAppTest, WithATrayClosingHidesTheWindowAndTheMenuBringsItBackAndQuits) {
  watcher = std::make_unique<test::FakeSniWatcher>();
  AppProcess app({}, env());
  auto xid = app.waitForFirstFrame(_ctx);
  ASSERT_TRUE(xid);
  ASSERT_TRUE(inTray(app)) << watcher->log();
  host = std::make_unique<test::SniHost>(*client, itemName(app));

  ASSERT_TRUE(test::sendDeleteWindow(*xid));
  EXPECT_TRUE(waitUntil([&] { return !viewable(*xid); }, 5000)) << "the window hides";
  // A closing program would have ended by the time it answers a call after the hide.
  auto show = menuId("Открыть окно");
  EXPECT_TRUE(app.running()) << "and the program lives on in the tray";

  ASSERT_TRUE(show);
  ASSERT_TRUE(run(host->click(*show)));
  EXPECT_TRUE(waitUntil([&] { return viewable(*xid); }, 5000)) << "the menu brings it back";

  auto exit = menuId("Выход");
  ASSERT_TRUE(exit);
  ASSERT_TRUE(run(host->click(*exit)));
  EXPECT_EQ(app.waitForExit(_ctx), 0);
}

TEST_F(TrayAppTest, AWatcherWithoutAHostCountsAsNoTray) {
  watcher = std::make_unique<test::FakeSniWatcher>(/*hostRegistered=*/false);
  AppProcess app({}, env());
  auto xid = app.waitForFirstFrame(_ctx);
  ASSERT_TRUE(xid);
  ASSERT_TRUE(test::sendDeleteWindow(*xid));
  EXPECT_EQ(app.waitForExit(_ctx), 0);
  EXPECT_EQ(watcher->log().find("REGISTERED"), std::string::npos) << watcher->log();
}

}  // namespace
}  // namespace qm
