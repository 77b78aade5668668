// The machine waking from sleep, as logind tells it on the system bus (PrepareForSleep(false)).
// Without a system bus or logind nothing is ever told, and nothing is wrong: the watch is a
// hint for work that is worth redoing after a wake, never a condition for it.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace qm {

class SleepWatch {
 public:
  // Connects to the system bus without waiting; `onWake` runs on the thread-default main
  // context after each wake.
  explicit SleepWatch(std::function<void()> onWake);
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // Subscribed to logind's signal (for tests that wait before they send it).
  bool listening() const { return _subscription != 0; }

 private:
  static void onBus(GObject* source, GAsyncResult* result, gpointer self);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer self);

  struct Pending;
  std::function<void()> _onWake;
  Pending* _pending = nullptr;
  GCancellable* _cancellable;
  GDBusConnection* _bus = nullptr;
  guint _subscription = 0;
};

}  // namespace qm
