// A broadcast of values to any number of listeners, delivered asynchronously.
//
// publish() only queues: each value reaches its listeners from an idle source on the
// thread-default main context, after the publisher has handed control back to the loop, one
// value per dispatch and in order of publication. A value goes to the listeners that were
// subscribed when it was published; nothing is replayed to a later listener. A listener that
// publishes from inside a delivery gets its value delivered in a later dispatch.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qm {

template <typename T>
class Broadcast {
 public:
  using Listener = std::function<void(const T&)>;

 private:
  struct Entry {
    Listener fn;
    bool active = true;
  };
  struct Pending {
    T value;
    std::vector<std::shared_ptr<Entry>> listeners;
  };
  // Shared with the idle source, so a source that outlives a dispatch never touches a freed
  // broadcast: the destructor removes the source, and the source keeps the state alive.
  struct State {
    std::vector<std::shared_ptr<Entry>> listeners;
    std::deque<Pending> queue;
    GSource* source = nullptr;
  };

 public:
  // Handle of one listener. Letting it go does not unsubscribe; cancel() does.
  class Subscription {
   public:
    Subscription() = default;
    void cancel() {
      auto e = _entry.lock();
      _entry.reset();
      if (!e) return;
      e->active = false;  // values already queued for it are not delivered either
      if (auto st = _state.lock()) {
        auto& ls = st->listeners;
        for (auto it = ls.begin(); it != ls.end(); ++it) {
          if (*it == e) {
            ls.erase(it);
            break;
          }
        }
      }
    }
    bool active() const {
      auto e = _entry.lock();
      return e && e->active;
    }

   private:
    friend class Broadcast;
    Subscription(std::weak_ptr<State> st, std::weak_ptr<Entry> e) : _state(std::move(st)), _entry(std::move(e)) {}
    std::weak_ptr<State> _state;
    std::weak_ptr<Entry> _entry;
  };

  Broadcast() : _state(std::make_shared<State>()) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    // Values not yet delivered are dropped with the broadcast.
    if (_state->source) {
      GSource* s = std::exchange(_state->source, nullptr);
      g_source_destroy(s);
      g_source_unref(s);
    }
  }

  Subscription subscribe(Listener fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    _state->listeners.push_back(e);
    return Subscription(_state, e);
  }

  void publish(T value) {
    Pending p{std::move(value), _state->listeners};
    _state->queue.push_back(std::move(p));
    if (_state->source) return;
    GSource* s = g_idle_source_new();
    g_source_set_callback(s, &Broadcast::dispatch, new std::shared_ptr<State>(_state), &Broadcast::release);
    _state->source = s;
    g_source_attach(s, g_main_context_get_thread_default());
  }

  size_t listenerCount() const { return _state->listeners.size(); }

 private:
  static gboolean dispatch(gpointer data) noexcept {
    std::shared_ptr<State> st = *static_cast<std::shared_ptr<State>*>(data);
    if (st->queue.empty()) return finish(*st);
    Pending p = std::move(st->queue.front());
    st->queue.pop_front();
    for (auto& e : p.listeners) {
      if (!e->active) continue;
      // Nothing may unwind through GLib's frames.
      try {
        e->fn(p.value);
      } catch (const std::exception& ex) {
        g_debug("broadcast listener failed: %s", ex.what());
      } catch (...) {
        g_debug("broadcast listener failed with a non-standard exception");
      }
    }
    if (st->queue.empty()) return finish(*st);
    return G_SOURCE_CONTINUE;
  }
  static gboolean finish(State& st) noexcept {
    if (st.source) {
      g_source_unref(st.source);
      st.source = nullptr;
    }
    return G_SOURCE_REMOVE;
  }
  static void release(gpointer data) noexcept { delete static_cast<std::shared_ptr<State>*>(data); }

  std::shared_ptr<State> _state;
};

}  // namespace qm
