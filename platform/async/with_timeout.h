// Waiting for a task at most a given time. On time-out the waiter goes on with an empty
// result; the task itself keeps running and its result is dropped when it ends.
//
// The task must own its arguments (no const& or view parameters): the waiter's frame, and
// everything it holds, may be gone long before the task ends.
#pragma once

#include <glib.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/spawn.h"
#include "platform/async/task.h"

namespace qm {
namespace detail {

struct VoidDone {};

template <typename T>
struct RaceState {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  bool timedOut = false;
  std::coroutine_handle<> waiter;
};

template <typename T>
class RaceAwaiter {
 public:
  RaceAwaiter(std::shared_ptr<RaceState<T>> st, unsigned ms) : st_(std::move(st)), ms_(ms) {}
  RaceAwaiter(const RaceAwaiter&) = delete;
  RaceAwaiter& operator=(const RaceAwaiter&) = delete;
  ~RaceAwaiter() {
    if (st_) st_->waiter = {};
    dropTimer();
  }
  bool await_ready() const noexcept { return st_->finished; }
  void await_suspend(std::coroutine_handle<> h) {
    st_->waiter = h;
    timer_ = g_timeout_source_new(ms_);
    g_source_set_callback(timer_, &RaceAwaiter::fire, this, nullptr);
    g_source_attach(timer_, g_main_context_get_thread_default());
  }
  void await_resume() { dropTimer(); }

 private:
  void dropTimer() {
    if (timer_) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
      timer_ = nullptr;
    }
  }
  static gboolean fire(gpointer data) noexcept {
    auto* self = static_cast<RaceAwaiter*>(data);
    g_source_unref(self->timer_);
    self->timer_ = nullptr;
    auto st = self->st_;
    st->timedOut = true;
    auto w = std::exchange(st->waiter, {});
    if (w) w.resume();
    return G_SOURCE_REMOVE;
  }
  std::shared_ptr<RaceState<T>> st_;
  unsigned ms_;
  GSource* timer_ = nullptr;
};

template <typename T, typename U>
Task<void> raceRunner(Task<U> task, std::shared_ptr<RaceState<T>> st) {
  try {
    if constexpr (std::is_void_v<U>) {
      co_await std::move(task);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    st->error = std::current_exception();
  }
  st->finished = true;
  if (!st->timedOut) {
    auto w = std::exchange(st->waiter, {});
    if (w) w.resume();
  }
}

}  // namespace detail

// Gives the task's value, or an empty optional when `ms` passed first. A failure of the task
// within the time reaches the waiter.
template <typename T>
Task<std::optional<T>> withTimeout(Task<T> task, unsigned ms) {
  auto st = std::make_shared<detail::RaceState<T>>();
  spawn(detail::raceRunner<T, T>(std::move(task), st));
  if (!st->finished) {
    auto race = detail::RaceAwaiter<T>(st, ms);
    co_await race;
  }
  if (!st->finished) co_return std::nullopt;
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(st->value);
}

// For tasks without a value: true when the task ended within the time.
inline Task<bool> withTimeout(Task<void> task, unsigned ms) {
  using Done = detail::VoidDone;
  auto st = std::make_shared<detail::RaceState<Done>>();
  spawn(detail::raceRunner<Done, void>(std::move(task), st));
  if (!st->finished) {
    auto race = detail::RaceAwaiter<Done>(st, ms);
    co_await race;
  }
  if (!st->finished) co_return false;
  if (st->error) std::rethrow_exception(st->error);
  co_return true;
}

}  // namespace qm
