#include "app/close_guard.h"

#include <cstdlib>

namespace qm::app {

CloseGuard& closeGuard() {
  static CloseGuard guard;
  return guard;
}

// Without the tray there is nowhere to hide the window to: closing ends the process.
void CloseGuard::onWindowClose() {
  if (closing_) return;
  closing_ = true;
  std::exit(0);
}

}  // namespace qm::app
