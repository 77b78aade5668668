// The session bus connection this process serves calls on (the tray and its menu).
#pragma once

#include <gio/gio.h>

namespace qm {

// Remembers `connection` (a weak reference) as the one whose replies must reach their callers
// before the process ends.
void noteSessionBusConnection(GDBusConnection* connection);

// Writes out every message queued on that connection. GDBus writes from a thread of its own,
// so a reply queued just before the process ends (the tray's "Выход" answering the panel's
// click) is lost unless the process waits for it here. Does nothing when no connection was
// noted or it is gone.
void flushSessionBus();

}  // namespace qm
