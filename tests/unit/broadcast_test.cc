/*
 * Pins down how Broadcast hands values to its listeners: publish() only queues, and delivery
 * happens while the GLib main context of the loop fixture is iterated. The tests subscribe,
 * publish, then run the context with drain() or a single iteration and compare what the listeners
 * recorded. Subscriptions stay in locals so that they remain active until the checks are done.
 */
#include "platform/async/broadcast.h"

#include <memory>
#include <string>
#include <vector>

#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

class BroadcastTest : public test::LoopTest {
 protected:
  // FALSE makes an iteration return at once when no source is ready, so the loop ends with an
  // empty queue instead of blocking.
  void drain() {
    while (g_main_context_iteration(_ctx, FALSE)) {
    }
  }
};

TEST_F(BroadcastTest, DeliversAfterThePublisherReturnsInOrderToEveryListener) {
  Broadcast<std::string> b;
  std::vector<std::string> first, second;
  auto s1 = b.subscribe([&](const std::string& v) { first.push_back(v); });
  auto s2 = b.subscribe([&](const std::string& v) { second.push_back(v); });
  b.publish("connecting");
  b.publish("connected");
  b.publish("disconnected");
  EXPECT_TRUE(first.empty()) << "delivered inside publish()";
  drain();
  const std::vector<std::string> expected = {"connecting", "connected", "disconnected"};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

TEST_F(BroadcastTest, OneValuePerDispatchSoOtherEventsInterleave) {
  Broadcast<int> b;
  std::vector<int> got;
  auto s = b.subscribe([&](const int& v) { got.push_back(v); });
  b.publish(1);
  b.publish(2);
  // One iteration must deliver one value: 1 arrives and 2 stays queued for the drain below.
  g_main_context_iteration(_ctx, FALSE);
  EXPECT_EQ(got, std::vector<int>{1});
  drain();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST_F(BroadcastTest, NothingIsReplayedToALaterListener) {
  Broadcast<std::string> b;
  b.publish("before anyone listened");
  drain();
  std::vector<std::string> got;
  // Queued while nobody listens and still pending when s subscribes, yet s must not get it.
  b.publish("queued before subscribing");
  auto s = b.subscribe([&](const std::string& v) { got.push_back(v); });
  drain();
  EXPECT_TRUE(got.empty());
  b.publish("after");
  drain();
  EXPECT_EQ(got, std::vector<std::string>{"after"});
}

TEST_F(BroadcastTest, ValuePublishedByAListenerComesAfterTheQueuedOnes) {
  Broadcast<std::string> b;
  std::vector<std::string> got;
  auto s = b.subscribe([&](const std::string& v) {
    got.push_back(v);
    if (v == "a") {
      b.publish("from listener");
      // A publish() that called listeners directly would have added the second value already,
      // making the size 2 here.
      EXPECT_EQ(got.size(), 1u) << "re-entered the listener";
    }
  });
  b.publish("a");
  b.publish("b");
  drain();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "from listener"}));
}

TEST_F(BroadcastTest, CancelledListenerGetsNothingMoreAndOthersGoOn) {
  Broadcast<int> b;
  std::vector<int> cancelled, kept;
  auto s1 = b.subscribe([&](const int& v) { cancelled.push_back(v); });
  auto s2 = b.subscribe([&](const int& v) { kept.push_back(v); });
  b.publish(1);
  // Cancelled before any dispatch, so even the 1 published while s1 was listening must be dropped.
  s1.cancel();
  b.publish(2);
  drain();
  EXPECT_TRUE(cancelled.empty());
  EXPECT_EQ(kept, (std::vector<int>{1, 2}));
  EXPECT_EQ(b.listenerCount(), 1u);
  EXPECT_FALSE(s1.active());
  EXPECT_TRUE(s2.active());
}

TEST_F(BroadcastTest, ThrowingListenerDoesNotStopTheOthersOrTheLoop) {
  Broadcast<int> b;
  std::vector<int> got;
  auto s1 = b.subscribe([](const int&) { throw std::runtime_error("listener failed"); });
  auto s2 = b.subscribe([&](const int& v) { got.push_back(v); });
  b.publish(1);
  b.publish(2);
  drain();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST_F(BroadcastTest, DestroyedWithValuesPendingDeliversNothingLater) {
  // Shared and captured by value, so a late delivery would still have a live counter to raise
  // after the scope below ends.
  auto got = std::make_shared<int>(0);
  {
    Broadcast<int> b;
    auto s = b.subscribe([got](const int&) { ++*got; });
    b.publish(1);
  }
  drain();
  EXPECT_EQ(*got, 0);
}

}  // namespace
}  // namespace qm
