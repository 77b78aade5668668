/*
 * Holds a single process-wide weak reference to a bus connection and, on request, blocks until
 * that connection's outgoing messages are written.
 */
#include "platform/system/session_bus.h"

namespace qm {
namespace {

GWeakRef& noted() {
  static GWeakRef ref = [] {
    GWeakRef r;
    g_weak_ref_init(&r, nullptr);
    return r;
  }();
  return ref;
}

}  // namespace

void noteSessionBusConnection(GDBusConnection* connection) { g_weak_ref_set(&noted(), connection); }

void flushSessionBus() {
  // The get returns a strong reference, which keeps the connection alive during the flush.
  auto* connection = static_cast<GDBusConnection*>(g_weak_ref_get(&noted()));
  if (!connection) return;
  if (!g_dbus_connection_is_closed(connection)) g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace qm
