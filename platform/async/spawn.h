// Starting work without waiting for it.
#pragma once

#include <cstddef>

#include "platform/async/task.h"

namespace qm {

// Starts `task` and lets it run to its end on its own ("started without waiting; failures
// ignored"). A failure that escapes it is dropped and reported through g_debug, so it is
// visible with G_MESSAGES_DEBUG=all. The frame frees itself when the task ends; until then
// the runtime keeps track of it, so destroySpawnedTasks() can end it.
void spawn(Task<void> task);

// Destroys the frame of every spawned task that has not ended, with everything the task was
// awaiting: their awaiters remove their sources and cancel their operations, so nothing
// resumes them later. Gives how many there were. Call it only where no coroutine is running
// (after the main loop has ended, at the end of a test): a frame must never be destroyed
// while it executes.
std::size_t destroySpawnedTasks() noexcept;

}  // namespace qm
