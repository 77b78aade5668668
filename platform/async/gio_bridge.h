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
    st->waiter.resume();
  }
};
}  // namespace detail

template <typename Starter>
class GioAwaiter {
 public:
  GioAwaiter(Starter starter, GCancellable* external) : starter_(std::move(starter)) {
    cancellable_ = g_cancellable_new();
    if (external) {
      link_ = g_cancellable_connect(
          external, G_CALLBACK(+[](GCancellable*, gpointer own) { g_cancellable_cancel(G_CANCELLABLE(own)); }),
          g_object_ref(cancellable_), g_object_unref);
      external_ = G_CANCELLABLE(g_object_ref(external));
    }
  }
  GioAwaiter(const GioAwaiter&) = delete;
  GioAwaiter& operator=(const GioAwaiter&) = delete;
  ~GioAwaiter() {
    if (state_) {
      if (state_->waiter && !state_->result) {
        // Still in flight: hand the state to the callback, which will free it.
        state_->detached = true;
        state_ = nullptr;
        g_cancellable_cancel(cancellable_);
      } else {
        if (state_->result) g_object_unref(state_->result);
        delete state_;
      }
    }
    if (external_) {
      g_cancellable_disconnect(external_, link_);
      g_object_unref(external_);
    }
    g_object_unref(cancellable_);
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    state_ = new detail::GioCallState;
    state_->waiter = h;
    // An operation started with a cancelled cancellable may still wait for its natural end
    // (g_subprocess_wait_async does); it then reports CANCELLED, which *_finish turns
    // into the error the caller expects.
    starter_(cancellable_, &detail::GioCallState::callback, state_);
  }
  GAsyncResultPtr await_resume() {
    GAsyncResult* r = state_->result;
    state_->result = nullptr;
    delete state_;
    state_ = nullptr;
    return GAsyncResultPtr(r);
  }
  GCancellable* cancellable() const noexcept { return cancellable_; }

 private:
  Starter starter_;
  GCancellable* cancellable_ = nullptr;
  GCancellable* external_ = nullptr;
  gulong link_ = 0;
  detail::GioCallState* state_ = nullptr;
};

template <typename Starter>
GioAwaiter<Starter> gioAwait(Starter starter, GCancellable* external = nullptr) {
  return GioAwaiter<Starter>(std::move(starter), external);
}

}  // namespace qm
