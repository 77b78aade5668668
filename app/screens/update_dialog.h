// The update dialog, as the home screen opens it.
#pragma once

#include "app/services/update_service.h"
#include "platform/async/task.h"

namespace qm::app {

// Shows the dialog for `update` modally over the main window and completes when it closes.
// A click beside it does not close it; only its own buttons (and Escape, except while the
// package is being installed) do.
Task<void> showUpdateDialog(AppUpdate update);

}  // namespace qm::app
