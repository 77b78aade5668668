#pragma once

#include "platform/async/task.h"

namespace qm::app {

// Start-up's tray step: obtains the tray service and waits for its set-up. Any failure is
// the caller's to drop.
Task<void> startTray();

}  // namespace qm::app
