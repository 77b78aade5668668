// Every way the application ends its own process goes through here, with exit code 0.
#pragma once

#include <functional>

namespace qm::app {

// Ends the process with exit code 0, after the replies queued on the session bus are written
// (std::exit: buffered output is flushed too).
void endProcess();

// Tests watch the end instead of dying: while a hook is set, endProcess calls it and returns.
// An empty hook restores the real end.
void setEndProcessHookForTesting(std::function<void()> hook);

}  // namespace qm::app
