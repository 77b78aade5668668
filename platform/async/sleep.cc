#include "platform/async/sleep.h"

#include "platform/async/resumption.h"

namespace qm {

SleepAwaiter::~SleepAwaiter() {
  if (_source) {
    g_source_destroy(_source);
    g_source_unref(_source);
  }
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  _waiter = h;
  _source = g_timeout_source_new(_ms);
  g_source_set_callback(_source, &SleepAwaiter::fire, this, nullptr);
  // GIO completes on the thread-default context; timers must live on the same one.
  g_source_attach(_source, g_main_context_get_thread_default());
}

gboolean SleepAwaiter::fire(gpointer data) noexcept {
  auto* self = static_cast<SleepAwaiter*>(data);
  g_source_unref(self->_source);
  self->_source = nullptr;
  detail::resumeFromOutside(self->_waiter);
  return G_SOURCE_REMOVE;
}

}  // namespace qm
