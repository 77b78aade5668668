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

// The hook turns the end of the process into a counter and a time stamp, so a test carries on
// after the guard has "ended" it and can check how often and when that happened.
class CloseGuardTest : public test::VpnServiceFixture {
 protected:
  void SetUp() override {
    VpnServiceFixture::SetUp();
    // A skip in the base SetUp() leaves only that function, so it has to be checked again here.
    // TearDown() runs after a skip too.
    if (IsSkipped()) return;
    app::setEndProcessHookForTesting([this] {
      ++ends;
      endedAt = g_get_monotonic_time();
    });
  }
  void TearDown() override {
    // The hook captures this, so it is cleared before the fixture goes away; a later call would
    // otherwise reach a destroyed object.
    app::setEndProcessHookForTesting(nullptr);
    VpnServiceFixture::TearDown();
  }

  // The guard gets plain pointers to the window and the service, so it must not be used after the
  // fixture has let go of them.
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
    return statusText(vpn->status()) == "connected";
  }
  // Element 0 of a recorded call is the program and element 1 its first argument; the size check
  // skips calls made without arguments.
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
  ASSERT_TRUE(run(g->handleClose()));
  EXPECT_FALSE(window.visible);
  ASSERT_TRUE(run(g->handleClose()));  // shown again from the tray, closed again
  EXPECT_EQ(window.ops, (Texts{"hide", "hide"}));
  EXPECT_FALSE(g->closing());
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(helperCalls("down"), 0u);
  EXPECT_EQ(statusText(vpn->status()), "connected");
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

  // Holding the helper keeps the status at "connecting" while the second guard closes.
  hold("up");
  spawn(vpn->connect("[Interface]\nPrivateKey = a2V5\n", {}));
  ASSERT_TRUE(waitForCall("tunnel_helper", "up"));
  EXPECT_EQ(statusText(vpn->status()), "connecting");
  // A fresh guard is needed, because the first has already taken its exit path and another close
  // on it would not raise the count.
  auto g2 = guard(false);
  ASSERT_TRUE(run(g2->handleClose()));
  EXPECT_EQ(ends, 2);
  release("up");
  EXPECT_TRUE(waitUntil([&] { return statusText(vpn->status()) == "connected"; }));
  EXPECT_EQ(helperCalls("down"), 0u) << "a tunnel coming up is left as it ends up";
}

TEST_F(CloseGuardTest, TwoQuickClosesMakeOneExitPathAndOneDisconnect) {
  ASSERT_TRUE(connected());
  hold("down");
  auto g = guard(false);
  g->onWindowClose();
  g->onWindowClose();
  ASSERT_TRUE(waitForCall("tunnel_helper", "down"));
  release("down");
  ASSERT_TRUE(waitUntil([&] { return ends >= 1; }));
  ASSERT_TRUE(run(g->handleClose()));  // a close while the exit path runs changes nothing
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(helperCalls("down"), 1u);
}

TEST_F(CloseGuardTest, AHungDisconnectStillEndsTheProcessAfterThreeSeconds) {
  ASSERT_TRUE(connected());
  hold("down");  // a prompt nobody answers
  auto g = guard(false);
  // Read before the close so that the difference covers the whole wait. The clock counts
  // microseconds, so the bound below is 2.9 seconds, which tolerates a timer that fires slightly
  // early.
  const gint64 closedAt = g_get_monotonic_time();
  g->onWindowClose();
  ASSERT_TRUE(waitUntil([&] { return ends == 1; }, 10000));
  // The limit, not the tool, ended the wait: the held tool has not reported back.
  EXPECT_GE(endedAt - closedAt, 2900 * 1000) << "it waits for the tunnel first";
  EXPECT_EQ(statusText(vpn->status()), "connected");
  EXPECT_EQ(helperCalls("down"), 1u);
  ASSERT_TRUE(run(g->handleClose()));
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace qm
