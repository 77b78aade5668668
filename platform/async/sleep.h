// Waiting for time to pass on the thread-default main context.
#pragma once

#include <glib.h>

#include <coroutine>

namespace qm {

class SleepAwaiter {
 public:
  explicit SleepAwaiter(unsigned ms) noexcept : _ms(ms) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  // Removing the source here is what keeps a destroyed frame from being resumed.
  ~SleepAwaiter();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  static gboolean fire(gpointer self) noexcept;
  unsigned _ms;
  GSource* _source = nullptr;
  std::coroutine_handle<> _waiter;
};

inline SleepAwaiter sleepFor(unsigned ms) noexcept { return SleepAwaiter(ms); }

}  // namespace qm
