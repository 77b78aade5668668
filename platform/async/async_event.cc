#include "platform/async/async_event.h"

#include <utility>

#include "platform/async/resumption.h"

namespace qm {

AsyncEvent::AsyncEvent(bool initiallySet) : _st(std::make_shared<State>()) { _st->set = initiallySet; }

// Waiters already released resume without the event; the dispatch holds the state.
AsyncEvent::~AsyncEvent() = default;

void AsyncEvent::set() {
  if (_st->set) return;
  _st->set = true;
  if (_st->waiters.empty()) return;
  for (Waiter& w : _st->waiters) w.released = true;
  schedule(_st);
}

void AsyncEvent::reset() { _st->set = false; }

AsyncEvent::Awaiter::~Awaiter() {
  if (_queued) _st->waiters.erase(_pos);
}

void AsyncEvent::Awaiter::await_suspend(std::coroutine_handle<> h) {
  // Set, yet others are still to resume: this one goes after them, in the same dispatch.
  const bool released = _st->set;
  _pos = _st->waiters.insert(_st->waiters.end(), Waiter{h, released});
  _queued = true;
  if (released) schedule(_st);
}

void AsyncEvent::schedule(const std::shared_ptr<State>& st) {
  if (st->scheduled) return;
  st->scheduled = true;
  GSource* s = g_idle_source_new();
  // Default priority, as a GIO completion has: a waiter is not held up behind redraws.
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_name(s, "qm::AsyncEvent");
  g_source_set_callback(s, &AsyncEvent::dispatch, new std::shared_ptr<State>(st), &AsyncEvent::release);
  // GIO completes on the thread-default context; the waiters live on the same one.
  g_source_attach(s, g_main_context_get_thread_default());
  g_source_unref(s);
}

gboolean AsyncEvent::dispatch(gpointer data) noexcept {
  std::shared_ptr<State> st = *static_cast<std::shared_ptr<State>*>(data);
  // One at a time: a resumed waiter may destroy the frame of a later one, which then takes
  // itself off the list, or queue again behind the rest.
  while (!st->waiters.empty() && st->waiters.front().released) {
    std::coroutine_handle<> h = st->waiters.front().handle;
    st->waiters.pop_front();
    detail::resumeFromOutside(h);
  }
  return G_SOURCE_REMOVE;
}

// After the dispatch, or when the context goes away without dispatching it.
void AsyncEvent::release(gpointer data) noexcept {
  auto* st = static_cast<std::shared_ptr<State>*>(data);
  (*st)->scheduled = false;
  delete st;
}

}  // namespace qm
