// The close guard against a recording window and the real VpnService with its stand-in
// programs; the end of the process is observed through the test hook.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/close_guard.h"
#include "app/process_exit.h"
#include "platform/async/spawn.h"
#include "tests/support/fake_facilities.h"
#include "tests/support/vpn_service_fixture.h"

namespace qm {
namespace {

using Texts = std::vector<std::string>;

std::string helperWithDelays(double upSeconds, double downSeconds) {
  return "case \"$1\" in\n"
         "  up) sleep " + std::to_string(upSeconds) + "; touch \"$QM_FAKE_DIR/link.$(basename \"$2\" .conf)\" ;;\n"
         "  down) sleep " + std::to_string(downSeconds) + "; rm -f \"$QM_FAKE_DIR/link.$(basename \"$2\" .conf)\" ;;\n"
         "esac\n";
}

class CloseGuardTest : public test::VpnServiceFixture {
 protected:
  void SetUp() override {
    VpnServiceFixture::SetUp();
    app::setEndProcessHookForTesting([this] {
      ++ends;
      endedAt = g_get_monotonic_time();
    });
  }
  void TearDown() override {
    app::setEndProcessHookForTesting(nullptr);
    VpnServiceFixture::TearDown();
  }

  std::unique_ptr<app::CloseGuard> guard(bool trayAvailable) {
    app::CloseGuard::Dependencies deps;
    deps.trayAvailable = [trayAvailable] { return trayAvailable; };
    deps.window = &window;
    deps.vpn = vpn.get();
    return std::make_unique<app::CloseGuard>(deps);
  }
  bool connected() {
    if (!connect("[Interface]\nPrivateKey = a2V5\n", {})) return false;
    published();
    return vpn->status() == "connected";
  }
  size_t helperCalls(const std::string& verb) {
    size_t n = 0;
    for (auto& c : fakes.callsOf("tunnel_helper"))
      if (c.size() > 1 && c[1] == verb) ++n;
    return n;
  }

  test::FakeWindow window;
  int ends = 0;
  gint64 endedAt = 0;
};

TEST_F(CloseGuardTest, WithATrayClosingHidesTheWindowEveryTimeAndLeavesTheTunnelUp) {
  ASSERT_TRUE(connected());
  auto g = guard(true);
  g->onWindowClose();
  ASSERT_TRUE(waitUntil([&] { return window.ops.size() == 1; }));
  EXPECT_FALSE(window.visible);
  g->onWindowClose();  // shown again from the tray, closed again
  ASSERT_TRUE(waitUntil([&] { return window.ops.size() == 2; }));
  spin(50);
  EXPECT_EQ(window.ops, (Texts{"hide", "hide"}));
  EXPECT_FALSE(g->closing());
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(helperCalls("down"), 0u);
  EXPECT_EQ(vpn->status(), "connected");
}

TEST_F(CloseGuardTest, WithoutATrayAConnectedTunnelGoesDownBeforeTheEnd) {
  ASSERT_TRUE(connected());
  auto g = guard(false);
  g->onWindowClose();
  ASSERT_TRUE(waitUntil([&] { return ends == 1; }));
  EXPECT_EQ(helperCalls("down"), 1u);
  EXPECT_TRUE(g->closing());
  EXPECT_TRUE(window.ops.empty());
}

TEST_F(CloseGuardTest, WithoutATrayAnyOtherStatusEndsAtOnceWithoutTouchingTheTunnel) {
  auto g = guard(false);
  ASSERT_TRUE(run(g->handleClose()));  // "disconnected": ends before the handler returns
  EXPECT_EQ(ends, 1);

  fakes.script("tunnel_helper", helperWithDelays(2.0, 0));
  spawn(vpn->connect("[Interface]\nPrivateKey = a2V5\n", {}));
  ASSERT_TRUE(waitUntil([&] { return vpn->status() == "connecting"; }));
  auto g2 = guard(false);
  ASSERT_TRUE(run(g2->handleClose()));
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(helperCalls("down"), 0u) << "a tunnel coming up is left as it ends up";
  EXPECT_TRUE(waitUntil([&] { return vpn->status() == "connected"; }));
}

TEST_F(CloseGuardTest, TwoQuickClosesMakeOneExitPathAndOneDisconnect) {
  ASSERT_TRUE(connected());
  fakes.script("tunnel_helper", helperWithDelays(0, 1.0));
  auto g = guard(false);
  g->onWindowClose();
  g->onWindowClose();
  ASSERT_TRUE(waitUntil([&] { return ends >= 1; }));
  spin(200);
  g->onWindowClose();
  spin(50);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(helperCalls("down"), 1u);
}

TEST_F(CloseGuardTest, AHungDisconnectStillEndsTheProcessAfterThreeSeconds) {
  ASSERT_TRUE(connected());
  fakes.script("tunnel_helper", helperWithDelays(0, 8));
  auto g = guard(false);
  const gint64 closedAt = g_get_monotonic_time();
  g->onWindowClose();
  ASSERT_TRUE(waitUntil([&] { return ends == 1; }, 10000));
  // The limit, not the tool, ended the wait: the tool (8 s) has not reported back yet.
  EXPECT_GE(endedAt - closedAt, 2900 * 1000) << "it waits for the tunnel first";
  EXPECT_EQ(vpn->status(), "connected");
  EXPECT_EQ(helperCalls("down"), 1u);
  g->onWindowClose();
  spin(50);
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace qm
