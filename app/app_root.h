// The app root: title, theme and the first screen, the splash.
#pragma once

namespace qm::app {

void runAppRoot(bool autostart);

}  // namespace qm::app
