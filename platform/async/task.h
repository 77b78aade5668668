// Lazy coroutine task for the GLib main loop.
//
// Resumption rule: a parent that awaits a Task starts the child inline. When the child
// finishes without suspending, the parent goes on without growing the stack (await_suspend
// answers false); only a child that really suspended resumes its parent from the callback
// that finished it. Symmetric transfer is not used: g++ 12 turns it into a tail call only
// at -O2 without sanitizers, and debug/ASan builds then overflow after a few thousand awaits.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/misuse.h"

namespace qm {

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // True while the awaiting parent is still inside its resume() call of this child.
  bool startedInline = false;
  // Set when the task is first started or awaited; a frame runs from its start only once.
  bool started = false;
  // Set when its result (or failure) was handed out; a value is moved out only once.
  bool taken = false;

  void markTaken() noexcept {
    expectProperUse(!taken, "its result was taken twice (a task is awaited once)");
    taken = true;
  }

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> self) noexcept {
      PromiseBase& p = self.promise();
      // Inline: the parent's await_suspend sees done() and continues by itself.
      if (!p.startedInline && p.continuation) p.continuation.resume();
      // Nothing may touch `self` after resume(): the parent may have destroyed it.
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    markTaken();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    markTaken();
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;
  using value_type = T;

  Task() noexcept = default;
  explicit Task(Handle h) noexcept : _handle(h) {}
  Task(Task&& other) noexcept : _handle(std::exchange(other._handle, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      _handle = std::exchange(other._handle, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(_handle); }
  bool done() const noexcept { return _handle && _handle.done(); }

  // Starts a task nobody awaits (tests, spawn). It runs until its first real suspension.
  // Starting a finished task does nothing.
  void start() {
    if (!_handle || _handle.done()) return;
    auto& p = _handle.promise();
    detail::expectProperUse(!p.started, "start() of a task that is already running");
    p.started = true;
    _handle.resume();
  }
  // The result of a finished task; rethrows its failure.
  T result() {
    detail::expectProperUse(done(), "result() of a task that has not finished");
    return _handle.promise().take();
  }

  // Destroying a suspended frame is safe: every awaiter removes its source or cancels its
  // operation in its destructor, so nothing resumes the dead frame later.
  void reset() noexcept {
    if (_handle) _handle.destroy();
    _handle = {};
  }

  struct Awaiter {
    Handle child;
    bool await_ready() const noexcept { return !child || child.done(); }
    bool await_suspend(std::coroutine_handle<> parent) noexcept {
      auto& p = child.promise();
      // A second waiter would overwrite the first one's continuation and resume a running frame.
      detail::expectProperUse(!p.started, "awaited twice, or awaited after start()");
      p.started = true;
      p.continuation = parent;
      p.startedInline = true;
      child.resume();
      if (child.done()) return false;  // finished inline: the parent goes on at once
      p.startedInline = false;
      return true;
    }
    T await_resume() { return child.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{_handle}; }
  Awaiter operator co_await() & noexcept { return Awaiter{_handle}; }

 private:
  Handle _handle;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}
}  // namespace detail

// A task that is already finished with a value: handy for interfaces whose fakes answer at once.
template <typename T>
Task<T> ready(T value) {
  co_return value;
}
inline Task<void> ready() { co_return; }

}  // namespace qm
