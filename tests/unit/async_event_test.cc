#include <memory>
#include <string>
#include <vector>

#include "platform/async/async.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using test::LoopTest;

class AsyncEventTest : public LoopTest {};

using Log = std::shared_ptr<std::vector<std::string>>;

// Notes its name in the log once the event lets it through.
Task<void> waitAndNote(const AsyncEvent& event, std::string name, Log log) {
  co_await event;
  log->push_back(std::move(name));
}

TEST_F(AsyncEventTest, SetReleasesEveryWaiterOnALaterTurnInTheOrderTheyCame) {
  AsyncEvent event;
  auto log = std::make_shared<std::vector<std::string>>();
  std::vector<Task<void>> waiters;
  for (const char* name : {"a", "b", "c"}) {
    waiters.push_back(waitAndNote(event, name, log));
    waiters.back().start();
  }
  event.set();
  EXPECT_TRUE(log->empty()) << "a waiter ran inside set()";
  event.set();  // setting a set event changes nothing
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(*log, (std::vector<std::string>{"a", "b", "c"}));

  // A waiter that comes to a set event nobody else is waiting for goes on at once.
  auto late = waitAndNote(event, "late", log);
  late.start();
  EXPECT_TRUE(late.done());
  EXPECT_EQ(log->back(), "late");
}

TEST_F(AsyncEventTest, AWaiterThatComesWhileOthersAreStillToResumeQueuesBehindThem) {
  AsyncEvent event;
  auto log = std::make_shared<std::vector<std::string>>();
  auto first = waitAndNote(event, "first", log);
  first.start();
  event.set();
  auto second = waitAndNote(event, "second", log);
  second.start();
  EXPECT_FALSE(second.done()) << "it passed a waiter released before it";
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(*log, (std::vector<std::string>{"first", "second"}));
}

TEST_F(AsyncEventTest, ResetHoldsLaterWaitersButNotThoseAlreadyReleased) {
  auto event = std::make_unique<AsyncEvent>(/*initiallySet=*/true);
  EXPECT_TRUE(event->isSet());
  event->reset();
  EXPECT_FALSE(event->isSet());
  auto log = std::make_shared<std::vector<std::string>>();
  auto released = waitAndNote(*event, "released", log);
  released.start();
  event->set();
  event->reset();
  auto held = waitAndNote(*event, "held", log);
  held.start();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(*log, (std::vector<std::string>{"released"}));
  EXPECT_FALSE(held.done());

  // Released, then the event goes away before the waiter's turn: it resumes all the same.
  event->set();
  event.reset();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(*log, (std::vector<std::string>{"released", "held"}));
}

TEST_F(AsyncEventTest, AWaiterWhoseFrameIsDestroyedLeavesQuietly) {
  AsyncEvent event;
  auto log = std::make_shared<std::vector<std::string>>();
  auto gone = waitAndNote(event, "gone before the set", log);
  auto goneLater = waitAndNote(event, "gone after the set", log);
  auto stays = waitAndNote(event, "stays", log);
  // The first one released ends the frame of one behind it, in the same dispatch.
  auto killer = [](const AsyncEvent& e, Task<void>* victim, Log l) -> Task<void> {
    co_await e;
    victim->reset();
    l->push_back("killer");
  };
  Task<void> victim = waitAndNote(event, "killed in the dispatch", log);
  auto k = killer(event, &victim, log);
  for (Task<void>* t : {&gone, &k, &victim, &goneLater, &stays}) t->start();
  gone.reset();
  event.set();
  goneLater.reset();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(*log, (std::vector<std::string>{"killer", "stays"}));
}

}  // namespace
}  // namespace qm
