// Kernel route, link and address notifications on the loop, against real interfaces (veth
// pairs and tun devices) in a network namespace of the test's own. A step is one `ip -batch`
// run that ends with a marker, a link deleted, which the watch reports by name: once the marker
// is reported, every notification before it has been read, however the bursts fell.
#include "platform/net/route_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

class RouteWatchTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    if (getuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
    batch("link set lo up\n"
          "link add qm_d0 type veth peer name qm_p0\n"
          "link add qm_d1 type veth peer name qm_p1\n"
          "tuntap add dev qm_tun mode tun\n"
          "link set qm_d0 up\nlink set qm_p0 up\nlink set qm_d1 up\nlink set qm_p1 up\nlink set qm_tun up\n"
          "address add 10.1.0.2/24 dev qm_d0\n"
          "address add 10.9.0.2/24 dev qm_d1\n"
          "route add default via 10.1.0.1 dev qm_d0 metric 100\n");
  }

  // One `ip` process for all the lines: they reach the kernel within a moment of each other.
  static void batch(const std::string& lines) {
    FILE* ip = popen("ip -batch -", "w");
    ASSERT_NE(ip, nullptr);
    fputs(lines.c_str(), ip);
    ASSERT_EQ(pclose(ip), 0) << lines;
  }

  // A watch made for one step, with its marker already there: what came before the watch is
  // not its news.
  std::unique_ptr<RouteWatch> watchFor(const std::string& marker) {
    batch("tuntap add dev " + marker + " mode tun\n");
    reports.clear();
    auto watch = std::make_unique<RouteWatch>("qm_tun", [this](const RouteWatch::News& n) { reports.push_back(n); });
    EXPECT_TRUE(watch->watching());
    return watch;
  }

  // Runs `lines` and deletes the marker; gives everything reported up to the marker, the
  // marker's own notification left out.
  RouteWatch::News step(const std::string& marker, const std::string& lines) {
    batch(lines + "link del " + marker + "\n");
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& r : reports)
        if (std::find(r.lost.begin(), r.lost.end(), marker) != r.lost.end()) return true;
      return false;
    }));
    RouteWatch::News sum;
    for (const auto& r : reports) {
      sum.notifications += r.notifications;
      sum.unsure = sum.unsure || r.unsure;
      for (const auto& name : r.lost)
        if (name != marker) sum.lost.push_back(name);
    }
    --sum.notifications;
    return sum;
  }

  std::vector<RouteWatch::News> reports;
};

TEST_F(RouteWatchTest, ABurstIsReportedOnceAfterItsLastNotification) {
  RouteWatch watch("qm_tun", [&](const RouteWatch::News& n) { reports.push_back(n); });
  ASSERT_TRUE(watch.watching());
  batch("route replace default via 10.1.0.1 dev qm_d0 metric 5\n"
        "route replace default via 10.9.0.1 dev qm_d1 metric 5\n"
        "route del default via 10.1.0.1 dev qm_d0 metric 100\n");
  ASSERT_TRUE(waitUntil([&] { return !reports.empty(); }));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].notifications, 3u);
  EXPECT_TRUE(reports[0].lost.empty());
  EXPECT_FALSE(reports[0].unsure);
}

TEST_F(RouteWatchTest, OnlyChangesOfTheWayOutCount) {
  struct Case {
    const char* name;
    std::string lines;
    bool counts;
    std::vector<std::string> lost;
  };
  const std::vector<Case> cases = {
      {"a route with a prefix", "route add 198.51.100.0/24 via 10.1.0.1 dev qm_d0\n", false, {}},
      {"a default route of another table", "route add default via 10.1.0.1 dev qm_d0 table 51820\n", false, {}},
      {"a default route through the ignored interface", "route add default dev qm_tun metric 50\n", false, {}},
      {"the ignored interface going down and up", "link set qm_tun down\nlink set qm_tun up\n", false, {}},
      {"an address added", "address add 10.9.0.3/24 dev qm_d1\n", false, {}},
      {"a link going down", "link set qm_d1 down\nlink set qm_d1 up\n", true, {"qm_d1"}},
      {"a default route added", "route add default via 10.9.0.1 dev qm_d1 metric 200\n", true, {}},
      {"a default route removed", "route del default via 10.1.0.1 dev qm_d0 metric 100\n", true, {}},
      {"an address removed", "address del 10.9.0.3/24 dev qm_d1\n", true, {"qm_d1"}},
      // A veth pair goes as a pair.
      {"a link deleted", "link del qm_d1\n", true, {"qm_d1", "qm_p1"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "qm_mark" + std::to_string(n++);
    auto watch = watchFor(marker);
    RouteWatch::News news = step(marker, c.lines);
    EXPECT_EQ(news.notifications > 0, c.counts) << news.notifications;
    EXPECT_EQ(news.lost, c.lost);
    EXPECT_FALSE(news.unsure);
  }
}

// Bringing a tunnel up with a long bypass list adds a route per range; the kernel keeps them
// all from the socket, so nothing overflows and nothing counts.
TEST_F(RouteWatchTest, ThousandsOfBypassRoutesNeverReachIt) {
  auto watch = watchFor("qm_mark");
  std::string lines;
  for (int i = 0; i < 20000; ++i)
    lines += "route add 10." + std::to_string(128 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256) + "/32 via 10.1.0.1 dev qm_d0\n";
  RouteWatch::News news = step("qm_mark", lines);
  EXPECT_EQ(news.notifications, 0u);
  EXPECT_FALSE(news.unsure);
}

// The service drops its watch from inside the report (the tunnel went meanwhile).
TEST_F(RouteWatchTest, TheListenerMayDestroyTheWatch) {
  std::unique_ptr<RouteWatch> watch;
  int calls = 0;
  watch = std::make_unique<RouteWatch>("qm_tun", [&](const RouteWatch::News&) {
    ++calls;
    watch.reset();
  });
  batch("route replace default via 10.9.0.1 dev qm_d1 metric 5\n");
  ASSERT_TRUE(waitUntil([&] { return watch == nullptr; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qm
