#include "platform/async/spawn.h"

#include <glib.h>

#include <exception>
#include <utility>

namespace qm {
namespace {

// A coroutine that starts eagerly and destroys its own frame at the end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Unreachable: the body catches everything.
    void unhandled_exception() noexcept { std::terminate(); }
  };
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

void spawn(Task<void> task) { runDetached(std::move(task)); }

}  // namespace qm
