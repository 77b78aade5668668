#include "platform/async/async_scope.h"

#include <glib.h>

#include <coroutine>
#include <exception>
#include <utility>

namespace qm {

// A coroutine that starts eagerly, frees its own frame at its end, and is known to its scope
// until then.
struct AsyncScope::Run {
  using promise_type = AsyncScope::Promise;
};

struct AsyncScope::Promise {
  AsyncScope* scope;
  Promise* prev = nullptr;
  Promise* next = nullptr;

  Promise(AsyncScope& s, Task<void>&) noexcept : scope(&s) {
    next = scope->_live;
    if (next) next->prev = this;
    scope->_live = this;
    ++scope->_running;
  }
  // Runs both when the task ends and when dispose() destroys the frame.
  ~Promise() {
    if (prev) prev->next = next;
    else
      scope->_live = next;
    if (next) next->prev = prev;
    --scope->_running;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  Run get_return_object() noexcept { return {}; }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
  // Unreachable: the body catches everything.
  void unhandled_exception() noexcept { std::terminate(); }
};

AsyncScope::Run AsyncScope::run(AsyncScope&, Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    g_debug("scoped task failed: %s", e.what());
  } catch (...) {
    g_debug("scoped task failed with a non-standard exception");
  }
}

AsyncScope::~AsyncScope() { dispose(); }

void AsyncScope::spawn(Task<void> task) {
  if (_disposed) return;  // the task's frame goes with `task`, never started
  run(*this, std::move(task));
}

void AsyncScope::dispose() noexcept {
  _disposed = true;
  _token.cancel();
  // Destroying one frame may end others; take the newest each time until none is left.
  while (_live) std::coroutine_handle<Promise>::from_promise(*_live).destroy();
}

}  // namespace qm
