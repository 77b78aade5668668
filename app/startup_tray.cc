#include "app/startup_tray.h"

namespace qm::app {

// The tray service arrives with the tray; until then start-up has no tray to set up.
Task<void> startTray() { co_return; }

}  // namespace qm::app
