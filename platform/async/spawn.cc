#include "platform/async/spawn.h"

#include <glib.h>

#include <coroutine>
#include <exception>
#include <utility>

#include "platform/async/resumption.h"

namespace qm {
namespace {

struct DetachedPromise;

// Every spawned frame that has not ended, newest first. A plain pointer that is never
// destroyed: the frames stay reachable until the very end of the process, and
// destroySpawnedTasks() can find them to end them.
DetachedPromise* gLive = nullptr;

// A coroutine that starts eagerly and destroys its own frame at the end.
struct Detached {
  using promise_type = DetachedPromise;
};

struct DetachedPromise {
  DetachedPromise* prev = nullptr;
  DetachedPromise* next = nullptr;

  DetachedPromise() noexcept {
    next = gLive;
    if (next) next->prev = this;
    gLive = this;
  }
  // Runs both when the body ends and when the frame is destroyed while suspended.
  ~DetachedPromise() {
    if (prev) prev->next = next;
    else gLive = next;
    if (next) next->prev = prev;
  }
  DetachedPromise(const DetachedPromise&) = delete;
  DetachedPromise& operator=(const DetachedPromise&) = delete;

  Detached get_return_object() noexcept { return {}; }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
  // Unreachable: the body catches everything.
  void unhandled_exception() noexcept { std::terminate(); }
};

Detached runDetached(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    g_debug("spawned task failed: %s", e.what());
  } catch (...) {
    g_debug("spawned task failed with a non-standard exception");
  }
}

}  // namespace

void spawn(Task<void> task) {
  detail::CoroutineRun run;
  runDetached(std::move(task));
}

std::size_t destroySpawnedTasks() noexcept {
  std::size_t destroyed = 0;
  // Destroying one frame may end or spawn others; take the newest each time until none is left.
  while (gLive) {
    std::coroutine_handle<DetachedPromise>::from_promise(*gLive).destroy();
    ++destroyed;
  }
  return destroyed;
}

}  // namespace qm
