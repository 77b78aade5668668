// Kernel link notifications on the loop, against real interfaces (tun devices) in a network
// namespace of the test's own.
#include "platform/net/link_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

class LinkWatchTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    if (getuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  }
  static void ip(const std::string& args) { ASSERT_EQ(std::system(("ip " + args).c_str()), 0) << args; }
};

TEST_F(LinkWatchTest, ReportsOnlyTheWatchedInterfaceComingAndGoing) {
  std::vector<bool> seen;
  LinkWatch watch("qm_watched", [&](bool exists) { seen.push_back(exists); });
  ASSERT_TRUE(watch.watching());
  EXPECT_FALSE(watch.exists());

  ip("tuntap add dev qm_watched mode tun");
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }, 5000));
  EXPECT_TRUE(watch.exists());
  // Changes that are no appearance or disappearance of this interface say nothing: another
  // interface, and a change of this one's flags. The rename that follows is the marker that
  // every earlier message has been read.
  ip("tuntap add dev qm_other mode tun");
  ip("link del qm_other");
  ip("link set qm_watched up");
  ip("link set qm_watched down");
  ip("link set qm_watched name qm_renamed");
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }, 5000));
  ip("link set qm_renamed name qm_watched");
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }, 5000));
  ip("link del qm_watched");
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 4; }, 5000));
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(watch.exists());
}

}  // namespace
}  // namespace qm
