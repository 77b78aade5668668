// Waiting for a task at most a given time. On time-out the waiter goes on with an empty
// result; the task itself keeps running and its result is dropped when it ends.
//
// The task must own its arguments (no const& or view parameters): the waiter's frame, and
// everything it holds, may be gone long before the task ends.
#pragma once

#include <glib.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/async_event.h"
#include "platform/async/spawn.h"
#include "platform/async/task.h"

namespace qm {
namespace detail {

struct VoidDone {};

// What the racing task leaves for the waiter. `settled` is set by whichever comes first, the
// task's end or the time limit.
template <typename T>
struct Race {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  AsyncEvent settled;
};

// Sets the race's event after `ms`, unless it is dropped first.
template <typename T>
class RaceLimit {
 public:
  RaceLimit(std::shared_ptr<Race<T>> race, unsigned ms) {
    _timer = g_timeout_source_new(ms);
    g_source_set_callback(_timer, &RaceLimit::fire, new std::shared_ptr<Race<T>>(std::move(race)), &RaceLimit::release);
    g_source_attach(_timer, g_main_context_get_thread_default());
  }
  RaceLimit(const RaceLimit&) = delete;
  RaceLimit& operator=(const RaceLimit&) = delete;
  ~RaceLimit() {
    g_source_destroy(_timer);
    g_source_unref(_timer);
  }

 private:
  static gboolean fire(gpointer data) noexcept {
    (*static_cast<std::shared_ptr<Race<T>>*>(data))->settled.set();
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) noexcept { delete static_cast<std::shared_ptr<Race<T>>*>(data); }
  GSource* _timer = nullptr;
};

template <typename T, typename U>
Task<void> raceRunner(Task<U> task, std::shared_ptr<Race<T>> race) {
  try {
    if constexpr (std::is_void_v<U>) {
      co_await std::move(task);
      race->value.emplace();
    } else {
      race->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    race->error = std::current_exception();
  }
  race->finished = true;
  race->settled.set();
}

// Runs the task on its own and waits until it ended or `ms` passed.
template <typename T, typename U>
Task<void> runRace(Task<U> task, std::shared_ptr<Race<T>> race, unsigned ms) {
  spawn(raceRunner<T, U>(std::move(task), race));
  if (race->finished) co_return;
  RaceLimit<T> limit(race, ms);
  co_await race->settled;
}

}  // namespace detail

// Gives the task's value, or an empty optional when `ms` passed first. A failure of the task
// within the time reaches the waiter.
template <typename T>
Task<std::optional<T>> withTimeout(Task<T> task, unsigned ms) {
  auto race = std::make_shared<detail::Race<T>>();
  co_await detail::runRace<T, T>(std::move(task), race, ms);
  if (!race->finished) co_return std::nullopt;
  if (race->error) std::rethrow_exception(race->error);
  co_return std::move(race->value);
}

// For tasks without a value: true when the task ended within the time.
inline Task<bool> withTimeout(Task<void> task, unsigned ms) {
  using Done = detail::VoidDone;
  auto race = std::make_shared<detail::Race<Done>>();
  co_await detail::runRace<Done, void>(std::move(task), race, ms);
  if (!race->finished) co_return false;
  if (race->error) std::rethrow_exception(race->error);
  co_return true;
}

}  // namespace qm
