// Reaches the private steps of TrayService for tests.
#pragma once

#include <string>

#include "app/services/tray_service.h"

namespace qm {

struct TrayServiceTestAccess {
  // Tables name the tunnel by its published text.
  static Task<void> rebuildMenu(TrayService& s, const std::string& status) {
    VpnState state = VpnState::disconnected;
    if (status == "connected")
      state = VpnState::connected;
    else if (status == "connecting")
      state = VpnState::connecting;
    else if (status != "disconnected")
      state = VpnState::error;
    return s._rebuildMenu(s.shared_from_this(), state);
  }
  static bool busy(const TrayService& s) { return s._busy; }
};

}  // namespace qm
