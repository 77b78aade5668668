#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/async/async.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using test::LoopTest;

class AsyncScopeTest : public LoopTest {};

// Counts the frames that hold one: a task's locals are destroyed when its frame ends.
struct LiveFrame {
  static inline int count = 0;
  LiveFrame() { ++count; }
  ~LiveFrame() { --count; }
  LiveFrame(const LiveFrame&) = delete;
  LiveFrame& operator=(const LiveFrame&) = delete;
};

using Flag = std::shared_ptr<bool>;

Task<void> sleepThenMark(unsigned ms, Flag after) {
  LiveFrame live;
  co_await sleepFor(ms);
  *after = true;
}

Task<void> waitThenMark(const AsyncEvent& event, Flag after) {
  LiveFrame live;
  co_await event;
  *after = true;
}

// A read from a socket whose other end never writes: only a cancellation ends it.
Task<void> readThenMark(int fd, Flag after) {
  LiveFrame live;
  GError* err = nullptr;
  GObjectPtr<GSocket> sock(g_socket_new_from_fd(fd, &err));
  GObjectPtr<GSocketConnection> conn(g_socket_connection_factory_create_connection(sock.get()));
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn.get()));
  char buf[16];
  auto starter = [in, &buf](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_input_stream_read_async(in, buf, sizeof buf, G_PRIORITY_DEFAULT, c, cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  g_input_stream_read_finish(in, res.get(), nullptr);
  *after = true;
}

TEST_F(AsyncScopeTest, DisposeEndsEveryTaskStillRunningBeforeItReturns) {
  AsyncScope scope;
  AsyncEvent event;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto slept = std::make_shared<bool>(false);
  auto woken = std::make_shared<bool>(false);
  auto read = std::make_shared<bool>(false);
  auto quick = std::make_shared<bool>(false);
  AsyncEvent go;
  scope.spawn(waitThenMark(event, woken));
  scope.spawn(readThenMark(fds[0], read));
  scope.spawn(waitThenMark(go, quick));
  go.set();
  ASSERT_TRUE(waitUntil([&] { return *quick; }));
  // Started only now, with no turn of the loop before dispose(): its timer cannot come first.
  scope.spawn(sleepThenMark(5, slept));
  EXPECT_EQ(scope.running(), 3u) << "a task that ended is no longer the scope's";
  EXPECT_EQ(LiveFrame::count, 3);

  scope.dispose();
  EXPECT_EQ(scope.running(), 0u);
  EXPECT_EQ(LiveFrame::count, 0) << "dispose() returned before every task had ended";
  EXPECT_TRUE(scope.token().isCancelled());

  // What the tasks waited for comes now, and resumes nothing.
  event.set();
  ASSERT_TRUE(write(fds[1], "x", 1) == 1);
  ASSERT_TRUE(run([]() -> Task<void> { co_await sleepFor(5); }()));
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(*slept);
  EXPECT_FALSE(*woken);
  EXPECT_FALSE(*read);
  close(fds[1]);
}

TEST_F(AsyncScopeTest, ATaskSpawnedAfterDisposeIsDroppedWithoutRunning) {
  auto ran = std::make_shared<bool>(false);
  auto body = [](Flag r, std::shared_ptr<int> held) -> Task<void> {
    *r = true;
    (void)held;
    co_return;
  };
  auto held = std::make_shared<int>(0);
  {
    AsyncScope scope;
    scope.dispose();
    EXPECT_TRUE(scope.disposed());
    scope.spawn(body(ran, held));
    EXPECT_EQ(scope.running(), 0u);
  }
  EXPECT_FALSE(*ran);
  EXPECT_EQ(held.use_count(), 1) << "the dropped task's arguments are still held";
}

TEST_F(AsyncScopeTest, TasksEndOnTheirOwnAndAFailureEndsOnlyItsTask) {
  AsyncScope scope;
  auto failing = []() -> Task<void> {
    co_await sleepFor(0);
    throw std::runtime_error("dropped");
  };
  auto after = std::make_shared<bool>(false);
  scope.spawn(failing());
  scope.spawn(sleepThenMark(1, after));
  ASSERT_TRUE(waitUntil([&] { return scope.running() == 0; }));
  EXPECT_TRUE(*after);
  EXPECT_FALSE(scope.disposed());
  EXPECT_FALSE(scope.token().isCancelled());
}

TEST_F(AsyncScopeTest, TheOwnersEndEndsItsWork) {
  auto owner = std::make_unique<AsyncScope>();
  auto slept = std::make_shared<bool>(false);
  owner->spawn(sleepThenMark(5, slept));
  EXPECT_EQ(LiveFrame::count, 1);
  owner.reset();
  EXPECT_EQ(LiveFrame::count, 0);
  ASSERT_TRUE(run([]() -> Task<void> { co_await sleepFor(5); }()));
  EXPECT_FALSE(*slept);
}

// Disposes the scope from inside one of its tasks, as a task that takes its own screen away
// does, and then waits: the frame must not be destroyed under the running call, and must end
// at that wait.
Task<void> disposeThenWait(AsyncScope* scope, const AsyncEvent& event, bool fromTheLoop, int* stage) {
  LiveFrame live;
  if (fromTheLoop) co_await sleepFor(0);
  scope->dispose();
  *stage = 1;
  EXPECT_TRUE(scope->token().isCancelled());
  EXPECT_GT(scope->running(), 0u) << "frames were destroyed under the running task";
  co_await event;
  *stage = 2;
}

TEST_F(AsyncScopeTest, ATaskThatDisposesItsScopeRunsOnToItsNextWaitAndEndsThere) {
  for (bool fromTheLoop : {false, true}) {
    SCOPED_TRACE(fromTheLoop ? "resumed by the loop" : "at its start");
    AsyncScope scope;
    AsyncEvent event;
    auto other = std::make_shared<bool>(false);
    int stage = 0;
    scope.spawn(waitThenMark(event, other));
    scope.spawn(disposeThenWait(&scope, event, fromTheLoop, &stage));
    ASSERT_TRUE(waitUntil([&] { return stage == 1; }));
    EXPECT_TRUE(scope.disposed());
    EXPECT_EQ(scope.running(), 0u) << "the frames outlived the turn that disposed their scope";
    EXPECT_EQ(LiveFrame::count, 0);
    event.set();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(stage, 1);
    EXPECT_FALSE(*other);
  }
}

// The owner goes from inside its own task (its last reference dropped there).
Task<void> destroyOwnerThenWait(std::unique_ptr<AsyncScope>* owner, const AsyncEvent& event, int* stage) {
  LiveFrame live;
  co_await sleepFor(0);
  owner->reset();
  *stage = 1;
  co_await event;
  *stage = 2;
}

TEST_F(AsyncScopeTest, AnOwnerDestroyedFromInsideItsTaskEndsItsWorkAtThatTasksNextWait) {
  auto owner = std::make_unique<AsyncScope>();
  AsyncEvent event;
  auto slept = std::make_shared<bool>(false);
  int stage = 0;
  // Long enough never to come before the owner goes, however busy the machine.
  owner->spawn(sleepThenMark(60000, slept));
  owner->spawn(destroyOwnerThenWait(&owner, event, &stage));
  ASSERT_TRUE(waitUntil([&] { return stage == 1; }));
  EXPECT_EQ(LiveFrame::count, 0);
  event.set();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(stage, 1);
  EXPECT_FALSE(*slept);
}

}  // namespace
}  // namespace qm
