// An event that any number of coroutines wait for, in the manner of a manual-reset event:
// set() releases every waiter and lets later ones through at once, until reset().
//
// Waiters never resume inside set(). Those it releases resume from a source on the
// thread-default main context, on the next turn of the loop. So set() may be called from
// anywhere (a GTK signal handler, a GIO callback, a destructor) and returns before any waiter
// runs: a dialog whose "response" handler sets an event is never destroyed under that handler.
//
// Waiters resume in the order they came: one that comes to a set event while others it
// released have yet to resume queues behind them rather than passing them. A waiter whose
// frame is destroyed while it waits leaves quietly, released or not. A released waiter
// resumes even when reset() came first, or the event itself is gone by then; one that was
// never released waits for as long as its frame lives.
#pragma once

#include <glib.h>

#include <coroutine>
#include <list>
#include <memory>

namespace qm {

class AsyncEvent {
  struct Waiter {
    std::coroutine_handle<> handle;
    bool released = false;
  };
  // Shared with the awaiters and the dispatching source, so neither depends on the event's
  // own lifetime.
  struct State {
    bool set = false;
    // The released waiters come first: set() releases everyone, and later waiters queue
    // behind them.
    std::list<Waiter> waiters;
    bool scheduled = false;  // a dispatch is attached to the loop
  };

 public:
  explicit AsyncEvent(bool initiallySet = false);
  ~AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  // Releases every waiter; they resume on a later turn of the loop. Setting a set event does
  // nothing.
  void set();
  // Later waiters wait again. Waiters already released still resume.
  void reset();
  bool isSet() const noexcept { return _st->set; }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> st) noexcept : _st(std::move(st)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter();
    bool await_ready() const noexcept { return _st->set && _st->waiters.empty(); }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() noexcept { _queued = false; }

   private:
    std::shared_ptr<State> _st;
    std::list<Waiter>::iterator _pos;
    bool _queued = false;
  };
  Awaiter operator co_await() const noexcept { return Awaiter(_st); }

 private:
  static void schedule(const std::shared_ptr<State>& st);
  static gboolean dispatch(gpointer data) noexcept;
  static void release(gpointer data) noexcept;

  std::shared_ptr<State> _st;
};

}  // namespace qm
