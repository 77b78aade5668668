// The one bridge from GIO's GAsyncReadyCallback style to co_await.
//
//   auto op = gioAwait([&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
//     g_subprocess_wait_async(proc, c, cb, ud);
//   });
//   GAsyncResultPtr res = co_await op;      // then call the matching *_finish
//
// Rules: build the starter as a named variable (g++ 12 destroys closure temporaries in a
// co_await statement twice), and let it capture references or pointers only.
#pragma once

#include <gio/gio.h>

#include <coroutine>
#include <memory>
#include <utility>

#include "platform/async/cancel_token.h"
#include "platform/async/resumption.h"
#include "platform/glib_handles.h"

namespace qm {

namespace detail {
// Shared by the awaiter and the callback. The callback owns it once the awaiter is gone,
// so a callback that arrives after its frame was destroyed frees it and resumes nothing.
struct GioCallState {
  std::coroutine_handle<> waiter;
  GAsyncResult* result = nullptr;
  bool detached = false;
  static void callback(GObject*, GAsyncResult* res, gpointer data) noexcept {
    auto* st = static_cast<GioCallState*>(data);
    if (st->detached) {
      delete st;
      return;
    }
    st->result = G_ASYNC_RESULT(g_object_ref(res));
    resumeFromOutside(st->waiter);
  }
};
}  // namespace detail

template <typename Starter>
class GioAwaiter {
 public:
  GioAwaiter(Starter starter, GCancellable* external) : _starter(std::move(starter)) {
    _cancellable = g_cancellable_new();
    if (external) {
      _link = g_cancellable_connect(
          external, G_CALLBACK(+[](GCancellable*, gpointer own) { g_cancellable_cancel(G_CANCELLABLE(own)); }),
          g_object_ref(_cancellable), g_object_unref);
      _external = G_CANCELLABLE(g_object_ref(external));
    }
  }
  GioAwaiter(const GioAwaiter&) = delete;
  GioAwaiter& operator=(const GioAwaiter&) = delete;
  ~GioAwaiter() {
    if (_state) {
      if (_state->waiter && !_state->result) {
        // Still in flight: hand the state to the callback, which will free it.
        _state->detached = true;
        _state = nullptr;
        g_cancellable_cancel(_cancellable);
      } else {
        if (_state->result) g_object_unref(_state->result);
        delete _state;
      }
    }
    if (_external) {
      g_cancellable_disconnect(_external, _link);
      g_object_unref(_external);
    }
    g_object_unref(_cancellable);
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    _state = new detail::GioCallState;
    _state->waiter = h;
    // An operation started with a cancelled cancellable may still wait for its natural end
    // (g_subprocess_wait_async does); it then reports CANCELLED, which *_finish turns
    // into the error the caller expects.
    _starter(_cancellable, &detail::GioCallState::callback, _state);
  }
  GAsyncResultPtr await_resume() {
    GAsyncResult* r = _state->result;
    _state->result = nullptr;
    delete _state;
    _state = nullptr;
    return GAsyncResultPtr(r);
  }
  GCancellable* cancellable() const noexcept { return _cancellable; }

 private:
  Starter _starter;
  GCancellable* _cancellable = nullptr;
  GCancellable* _external = nullptr;
  gulong _link = 0;
  detail::GioCallState* _state = nullptr;
};

template <typename Starter>
GioAwaiter<Starter> gioAwait(Starter starter, GCancellable* external = nullptr) {
  return GioAwaiter<Starter>(std::move(starter), external);
}

}  // namespace qm
