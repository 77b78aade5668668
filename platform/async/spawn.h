// Starting work without waiting for it.
#pragma once

#include "platform/async/task.h"

namespace qm {

// Starts `task` and lets it run to its end on its own ("started without waiting; failures
// ignored"). A failure that escapes it is dropped and reported through g_debug, so it is
// visible with G_MESSAGES_DEBUG=all. The frame frees itself when the task ends; a task that
// never ends is released with the process.
void spawn(Task<void> task);

}  // namespace qm
