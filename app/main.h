// The application's start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.h"

namespace qm::app {

// True exactly when an argument equals "--autostart" (whole element, case-sensitive).
bool autostartRequested(const std::vector<std::string>& arguments);

// Start-up, in order: the preferences' secret keys, the flag, the single instance, the window,
// the app root, and once its first frame is on screen, the tray.
Task<void> main(std::vector<std::string> arguments);

// The entry the host hands to the view: runs main() on the loop.
void start(std::vector<std::string> arguments);

}  // namespace qm::app
