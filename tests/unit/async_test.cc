#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/async/async.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using test::LoopTest;

class AsyncTest : public LoopTest {};

Task<int> value(int v) { co_return v; }

Task<int> failAfterWait(unsigned ms) {
  co_await sleepFor(ms);
  throw std::runtime_error("boom after wait");
}

TEST_F(AsyncTest, ExceptionAfterWaitReachesTheAwaiter) {
  auto outer = []() -> Task<std::string> {
    try {
      co_await failAfterWait(5);
    } catch (const std::runtime_error& e) {
      co_return std::string("caught: ") + e.what();
    }
    co_return std::string("not caught");
  };
  EXPECT_EQ(run(outer()), "caught: boom after wait");
}

TEST_F(AsyncTest, HundredThousandFinishedAwaitsDoNotGrowTheStack) {
  auto loop = []() -> Task<long> {
    long sum = 0;
    for (int i = 0; i < 100000; ++i) sum += co_await value(i);
    co_return sum;
  };
  EXPECT_EQ(run(loop()), 4999950000L);
}

TEST_F(AsyncTest, SpawnRunsToTheEndAndDropsFailures) {
  auto flag = std::make_shared<int>(0);
  auto work = [](std::shared_ptr<int> f) -> Task<void> {
    co_await sleepFor(1);
    *f = 1;
    throw std::runtime_error("dropped");
  };
  spawn(work(flag));
  auto other = [](std::shared_ptr<int> f) -> Task<void> {
    co_await sleepFor(1);
    *f += 10;
  };
  spawn(other(flag));
  EXPECT_TRUE(waitUntil([&] { return *flag == 11; }, 2000));
}

// The keep-alive pattern: a member coroutine holds a shared_ptr to its object, so releasing
// every other reference while it waits does not free what it touches afterwards.
struct Counter : std::enable_shared_from_this<Counter> {
  int hits = 0;
  static inline int alive = 0;
  Counter() { ++alive; }
  ~Counter() { --alive; }
  Task<void> bump(std::shared_ptr<Counter> self) {
    co_await sleepFor(5);
    ++self->hits;
  }
};

TEST_F(AsyncTest, ObjectReleasedWhileSuspendedIsKeptAliveByItsCoroutine) {
  auto c = std::make_shared<Counter>();
  spawn(c->bump(c));
  std::weak_ptr<Counter> weak = c;
  c.reset();
  EXPECT_EQ(Counter::alive, 1);  // the suspended frame owns it now
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 2000));
  EXPECT_EQ(Counter::alive, 0);
}

TEST_F(AsyncTest, DestroyedFrameIsNeverResumedByItsTimer) {
  auto touched = std::make_shared<bool>(false);
  {
    auto t = [](std::shared_ptr<bool> f) -> Task<void> {
      co_await sleepFor(5);
      *f = true;
    }(touched);
    t.start();
  }  // frame destroyed while waiting
  // A timer of the same length started later comes due later and, at the same priority, runs
  // after the first: once it has, a timer the destroyed frame left would have fired.
  ASSERT_TRUE(run([]() -> Task<void> { co_await sleepFor(5); }()));
  EXPECT_FALSE(*touched);
}

// Counts the frames that hold one, to see that no task outlives its end.
struct LiveFrame {
  static inline int count = 0;
  LiveFrame() { ++count; }
  ~LiveFrame() { --count; }
  LiveFrame(const LiveFrame&) = delete;
  LiveFrame& operator=(const LiveFrame&) = delete;
};

Task<int> slowValue(int v, unsigned ms, std::shared_ptr<bool> finished) {
  LiveFrame live;
  co_await sleepFor(ms);
  *finished = true;
  co_return v;
}

// A task that ends only when the test lets it: "slower than the limit" whatever the load.
Task<int> heldValue(int v, Completion<bool> release, std::shared_ptr<bool> finished) {
  co_await release;
  *finished = true;
  co_return v;
}

TEST_F(AsyncTest, WithTimeoutReturnsOnTimeAndTheTaskGoesOn) {
  auto finished = std::make_shared<bool>(false);
  Completion<bool> release;
  auto r = run(withTimeout(heldValue(7, release, finished), 20));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(*finished);  // it came back at its limit, before the task ended
  release.set(true);
  EXPECT_TRUE(waitUntil([&] { return *finished; }, 2000));
  EXPECT_EQ(LiveFrame::count, 0);  // the abandoned racer's frame ended with it
}

TEST_F(AsyncTest, WithTimeoutGivesTheValueOrTheFailureInTime) {
  auto finished = std::make_shared<bool>(false);
  EXPECT_EQ(run(withTimeout(slowValue(7, 1, finished), 2000)), std::optional<int>(7));
  auto err = runExpectingFailure(withTimeout(failAfterWait(1), 2000));
  ASSERT_TRUE(err);
  EXPECT_THROW(std::rethrow_exception(err), std::runtime_error);
}

TEST_F(AsyncTest, WithTimeoutOnVoidTasks) {
  auto quick = []() -> Task<void> { co_await sleepFor(1); };
  auto held = [](Completion<bool> release) -> Task<void> { co_await release; };
  EXPECT_EQ(run(withTimeout(quick(), 2000)), std::optional<bool>(true));
  Completion<bool> release;
  EXPECT_EQ(run(withTimeout(held(release), 10)), std::optional<bool>(false));
  release.set(true);  // the task goes on to its end
}

Task<void> countedSleep(unsigned ms) {
  LiveFrame live;
  co_await sleepFor(ms);
}

Task<void> countedWait(Completion<int> never) {
  LiveFrame live;
  (void)co_await never;
}

// Work still waiting when the process or the test ends: only the runtime knows of it.
TEST_F(AsyncTest, WorkLeftWaitingIsDestroyedWithItsFrames) {
  Completion<int> never;
  struct Case {
    const char* name;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"spawned, on a timer", [] { spawn(countedSleep(60000)); }},
      // The frame and the completion hold each other: a cycle nothing else reaches.
      {"spawned, on a completion", [&] { spawn(countedWait(never)); }},
      {"withTimeout's racer after the time-out",
       [&] { EXPECT_EQ(run(withTimeout(countedWait(never), 5)), std::optional<bool>(false)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    EXPECT_EQ(LiveFrame::count, 1);
    EXPECT_EQ(destroySpawnedTasks(), 1u);
    EXPECT_EQ(LiveFrame::count, 0);
  }
  never.set(1);  // resumes nothing: its waiters are gone
  EXPECT_EQ(destroySpawnedTasks(), 0u);
}

TEST_F(AsyncTest, GioCallIsCancelledThroughTheToken) {
  CancelToken token;
  auto waitForever = [](CancelToken tok) -> Task<std::string> {
    GInputStream* in = g_memory_input_stream_new();
    GError* err = nullptr;
    // A socket pair read never completes on its own; only the token ends it.
    int fds[2];
    g_assert(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    GObjectPtr<GSocket> sock(g_socket_new_from_fd(fds[0], &err));
    GObjectPtr<GSocketConnection> conn(g_socket_connection_factory_create_connection(sock.get()));
    GInputStream* s = g_io_stream_get_input_stream(G_IO_STREAM(conn.get()));
    char buf[16];
    auto op = gioAwait(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
          g_input_stream_read_async(s, buf, sizeof buf, G_PRIORITY_DEFAULT, c, cb, ud);
        },
        tok.gobj());
    GAsyncResultPtr res = co_await op;
    g_input_stream_read_finish(s, res.get(), &err);
    std::string what = err ? err->message : "no error";
    if (err) g_error_free(err);
    close(fds[1]);
    g_object_unref(in);
    co_return what;
  };
  auto t = waitForever(token);
  auto canceller = [](CancelToken tok) -> Task<void> {
    co_await sleepFor(10);
    tok.cancel();
  };
  spawn(canceller(token));
  EXPECT_EQ(run(std::move(t)), std::optional<std::string>("Operation was cancelled"));
}

// Misuse of a task or a completion stops a debug build at once, saying what went wrong, rather
// than resuming a frame in the wrong state, losing a waiter or reading a result that is not there.
class AsyncMisuseDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "the checks are in debug builds only";
#endif
    // The child runs this test alone in a fresh process, not a fork of one with a loop.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

Task<int> heldUntil(Completion<int> release) { co_return co_await release; }

Task<int> awaitTwiceInTurn(Task<int>& t) {
  int first = co_await t;
  int second = co_await t;
  co_return first + second;
}

Task<int> awaitOnce(Task<int>& t) { co_return co_await t; }

TEST_F(AsyncMisuseDeathTest, TheResultOfATaskThatHasNotFinished) {
  EXPECT_DEATH(
      {
        Completion<int> never;
        auto t = heldUntil(never);
        t.start();
        (void)t.result();
      },
      "result\\(\\) of a task that has not finished");
}

TEST_F(AsyncMisuseDeathTest, ATaskAwaitedTwice) {
  // One after the other: the second would get a value already moved out.
  EXPECT_DEATH(
      {
        auto inner = value(1);
        auto outer = awaitTwiceInTurn(inner);
        outer.start();
      },
      "result was taken twice");
  // By two waiters at once: the second would take the first one's place, which then never goes on.
  EXPECT_DEATH(
      {
        Completion<int> release;
        auto inner = heldUntil(release);
        auto a = awaitOnce(inner);
        auto b = awaitOnce(inner);
        a.start();
        b.start();
      },
      "awaited twice");
}

TEST_F(AsyncMisuseDeathTest, ACompletionAwaitedByTwoAtOnce) {
  // The second would take the first one's place, and the first would never go on.
  EXPECT_DEATH(
      {
        Completion<int> shared;
        auto a = heldUntil(shared);
        auto b = heldUntil(shared);
        a.start();
        b.start();
      },
      "Completion awaited by two coroutines at once");
}

}  // namespace
}  // namespace qm
