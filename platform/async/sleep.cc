#include "platform/async/sleep.h"

namespace qm {

SleepAwaiter::~SleepAwaiter() {
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  waiter_ = h;
  source_ = g_timeout_source_new(ms_);
  g_source_set_callback(source_, &SleepAwaiter::fire, this, nullptr);
  // GIO completes on the thread-default context; timers must live on the same one.
  g_source_attach(source_, g_main_context_get_thread_default());
}

gboolean SleepAwaiter::fire(gpointer data) noexcept {
  auto* self = static_cast<SleepAwaiter*>(data);
  g_source_unref(self->source_);
  self->source_ = nullptr;
  self->waiter_.resume();
  return G_SOURCE_REMOVE;
}

}  // namespace qm
