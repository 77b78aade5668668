// Reaches the private steps of TrayService for tests.
#pragma once

#include <string>

#include "app/services/tray_service.h"

namespace qm {

struct TrayServiceTestAccess {
  // Tables name the tunnel by its published text; "connected, silent" is a tunnel whose server
  // does not answer.
  static Task<void> rebuildMenu(TrayService& s, const std::string& status) {
    TunnelStatus tunnel;
    if (status == "connected" || status == "connected, silent") {
      tunnel.state = VpnState::connected;
      tunnel.silent = status != "connected";
    } else if (status == "connecting") {
      tunnel.state = VpnState::connecting;
    } else if (status != "disconnected") {
      tunnel.state = VpnState::error;
    }
    return s._rebuildMenu(tunnel);
  }
  static bool busy(const TrayService& s) { return s._busy; }
};

}  // namespace qm
