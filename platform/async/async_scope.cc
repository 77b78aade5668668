#include "platform/async/async_scope.h"

#include <glib.h>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <utility>
#include <vector>

#include "platform/async/resumption.h"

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

namespace {

// How many CoroutineRuns are on the stack.
int gRunDepth = 0;

// Scopes disposed from inside a coroutine, whose frames end when the outermost run ends.
std::vector<AsyncScope*>& deferredScopes() {
  static auto* scopes = new std::vector<AsyncScope*>;
  return *scopes;
}

// Takes the frames of scopes destroyed from inside a coroutine until they can end. Never
// destroyed: a process that exits from inside a coroutine leaves them as they are.
AsyncScope& orphanage() {
  static auto* scope = new AsyncScope;
  return *scope;
}

void deferEnd(AsyncScope* scope) {
  auto& scopes = deferredScopes();
  if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);
}

void forgetDeferred(AsyncScope* scope) {
  auto& scopes = deferredScopes();
  scopes.erase(std::remove(scopes.begin(), scopes.end(), scope), scopes.end());
}

}  // namespace

namespace detail {

CoroutineRun::CoroutineRun() noexcept { ++gRunDepth; }

CoroutineRun::~CoroutineRun() {
  if (--gRunDepth == 0) AsyncScope::endDeferred();
}

bool coroutineRunning() noexcept { return gRunDepth > 0; }

}  // namespace detail

AsyncScope::~AsyncScope() {
  _disposed = true;
  _token.cancel();
  forgetDeferred(this);
  if (!_live) return;
  if (!detail::coroutineRunning()) {
    endTasks();
    return;
  }
  // One of the frames may be running the call that destroys the scope: they move to a scope
  // that lives on, and end with it once the coroutine gives control back.
  AsyncScope& heir = orphanage();
  Promise* last = nullptr;
  for (Promise* p = _live; p; p = p->next) {
    p->scope = &heir;
    last = p;
  }
  last->next = heir._live;
  if (heir._live) heir._live->prev = last;
  heir._live = _live;
  heir._running += _running;
  _live = nullptr;
  _running = 0;
  deferEnd(&heir);
}

void AsyncScope::spawn(Task<void> task) {
  if (_disposed) return;  // the task's frame goes with `task`, never started
  detail::CoroutineRun running;
  run(*this, std::move(task));
}

void AsyncScope::dispose() noexcept {
  _disposed = true;
  _token.cancel();
  if (!_live) return;
  if (detail::coroutineRunning())
    deferEnd(this);
  else
    endTasks();
}

void AsyncScope::endTasks() noexcept {
  // Destroying one frame may end others; take the newest each time until none is left.
  while (_live) std::coroutine_handle<Promise>::from_promise(*_live).destroy();
}

void AsyncScope::endDeferred() noexcept {
  auto& scopes = deferredScopes();
  // Ending one scope's frames may destroy or dispose another scope.
  while (!scopes.empty()) {
    AsyncScope* scope = scopes.back();
    scopes.pop_back();
    scope->endTasks();
  }
}

}  // namespace qm
