// A one-shot value delivered by a callback (a dialog's response, a signal) and awaited by one
// coroutine. Copies share the same state, so the callback may hold one copy while the waiter
// holds another; a value set after the waiter's frame was destroyed goes nowhere. Where
// several coroutines wait for the same thing, use AsyncEvent: a second waiter here would
// take the first one's place, and the first would never go on.
#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/misuse.h"
#include "platform/async/resumption.h"

namespace qm {

template <typename T>
class Completion {
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };

 public:
  Completion() : _st(std::make_shared<State>()) {}

  // The first value wins; later ones are ignored.
  void set(T value) const {
    if (_st->value) return;
    _st->value.emplace(std::move(value));
    if (auto w = std::exchange(_st->waiter, {})) detail::resumeFromOutside(w);
  }
  bool isSet() const { return _st->value.has_value(); }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> st) : _st(std::move(st)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (_st) _st->waiter = {};
    }
    bool await_ready() const noexcept { return _st->value.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      detail::expectProperUse(!_st->waiter, "a Completion awaited by two coroutines at once");
      _st->waiter = h;
    }
    T await_resume() { return *_st->value; }

   private:
    std::shared_ptr<State> _st;
  };
  Awaiter operator co_await() const { return Awaiter(_st); }

 private:
  std::shared_ptr<State> _st;
};

}  // namespace qm
