// Whether a coroutine is executing on this thread's stack right now.
//
// Every place that resumes or eagerly starts a coroutine from outside one (a loop callback, a
// signal handler, spawn) holds a CoroutineRun for as long as the coroutine runs. Work that
// must not happen while some coroutine frame may be on the stack (destroying the frames of a
// scope that a task of its own disposed) waits for the outermost run to end, and then happens
// before the loop handles anything else.
#pragma once

#include <coroutine>

namespace qm::detail {

class CoroutineRun {
 public:
  CoroutineRun() noexcept;
  ~CoroutineRun();
  CoroutineRun(const CoroutineRun&) = delete;
  CoroutineRun& operator=(const CoroutineRun&) = delete;
};

// True inside a CoroutineRun.
bool coroutineRunning() noexcept;

// Resumes a suspended coroutine from a loop callback or a signal handler.
inline void resumeFromOutside(std::coroutine_handle<> h) noexcept {
  CoroutineRun run;
  h.resume();
}

}  // namespace qm::detail
