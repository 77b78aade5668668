// Work that belongs to an owner (a screen, a store, a service) and ends with it, in the manner
// of cppcoro's async_scope.
//
// spawn() starts a task at once and lets it run on its own, as qm::spawn does, but the scope
// keeps its frame. dispose() cancels what is still running: it cancels token() and destroys
// the frame of every task of the scope together with everything that task awaits (timers are
// removed, GIO operations cancelled, waiters taken off their events), so none of that work
// runs again, and it returns once all of it has ended. A task spawned after dispose() is
// dropped without running. The destructor disposes.
//
// Disposing from inside a coroutine (a task of the scope that takes its own screen away, say)
// cannot destroy the frames there and then: one of them may be the frame that is running the
// call. The scope is disposed at once (token() cancelled, new tasks dropped), and its frames
// are destroyed as soon as that coroutine gives control back, before the loop handles
// anything else; until then running() still counts them. The destructor does the same: the
// frames of a scope destroyed from inside a coroutine end when that coroutine gives control
// back. Outside any coroutine (a signal handler, an owner's teardown, a test's body) both end
// every task before they return.
//
// A failure that escapes a task is dropped and reported through g_debug, as with qm::spawn.
#pragma once

#include <cstddef>

#include "platform/async/cancel_token.h"
#include "platform/async/task.h"

namespace qm {

namespace detail {
class CoroutineRun;
}

class AsyncScope {
 public:
  AsyncScope() = default;
  ~AsyncScope();
  AsyncScope(const AsyncScope&) = delete;
  AsyncScope& operator=(const AsyncScope&) = delete;

  void spawn(Task<void> task);
  void dispose() noexcept;

  bool disposed() const noexcept { return _disposed; }
  // Tasks that have not ended yet.
  std::size_t running() const noexcept { return _running; }
  // Cancelled by dispose(): for work the scope does not hold the frame of (an operation that
  // goes on outside the task, a task handed to withTimeout).
  const CancelToken& token() const noexcept { return _token; }

 private:
  struct Promise;
  struct Run;
  static Run run(AsyncScope& scope, Task<void> task);

  // Destroys the frames of the tasks still running, newest first, until none is left.
  void endTasks() noexcept;
  // Frames whose end waits for the coroutine running now to give control back.
  static void endDeferred() noexcept;
  friend class detail::CoroutineRun;

  Promise* _live = nullptr;  // the frames of the tasks still running, newest first
  std::size_t _running = 0;
  bool _disposed = false;
  CancelToken _token;
};

}  // namespace qm
