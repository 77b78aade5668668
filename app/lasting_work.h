// Work the application carries through to its end although the screen that started it has
// gone: a setting the user changed is written, and the system follows it, even when the user
// leaves the screen at once. Screens hand such work here and wait for its answer in their own
// scope, so what they show still ends with them.
#pragma once

#include "platform/async/async_scope.h"
#include "platform/async/completion.h"
#include "platform/async/task.h"

namespace qm::app {

// The application's scope for that work; it lives as long as the process.
AsyncScope& lastingWork();

// Runs `work` to its end and hands its result to `out`, whoever still waits for it there.
template <typename T>
Task<void> deliver(Task<T> work, Completion<T> out) {
  T result = co_await std::move(work);
  out.set(std::move(result));
}

// Starts `work` in lastingWork() and gives what a screen awaits for its result.
template <typename T>
Completion<T> carryOn(Task<T> work) {
  Completion<T> out;
  lastingWork().spawn(deliver(std::move(work), out));
  return out;
}

}  // namespace qm::app
