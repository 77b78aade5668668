#include "platform/system/sleep_watch.h"

namespace qm {

// What the pending connect calls back with: the watch, or nothing once the watch is gone (a
// connect that had finished before the cancel still calls back).
struct SleepWatch::Pending {
  SleepWatch* owner;
};

SleepWatch::SleepWatch(std::function<void()> onWake) : _onWake(std::move(onWake)), _cancellable(g_cancellable_new()) {
  _pending = new Pending{this};
  g_bus_get(G_BUS_TYPE_SYSTEM, _cancellable, &SleepWatch::onBus, _pending);
}

SleepWatch::~SleepWatch() {
  if (_pending) _pending->owner = nullptr;
  g_cancellable_cancel(_cancellable);
  g_object_unref(_cancellable);
  if (_subscription) g_dbus_connection_signal_unsubscribe(_bus, _subscription);
  if (_bus) g_object_unref(_bus);
}

void SleepWatch::onBus(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  SleepWatch* self = pending->owner;
  delete pending;
  if (self) self->_pending = nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    // No system bus here: nothing to listen to.
    g_error_free(error);
    return;
  }
  if (!self) {
    g_object_unref(bus);
    return;
  }
  self->_bus = bus;
  self->_subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SleepWatch::onSignal, self, nullptr);
}

void SleepWatch::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean goingToSleep = TRUE;
  g_variant_get(parameters, "(b)", &goingToSleep);
  if (!goingToSleep) static_cast<SleepWatch*>(data)->_onWake();
}

}  // namespace qm
