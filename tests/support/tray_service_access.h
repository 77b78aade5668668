// Reaches the private steps of TrayService for tests.
#pragma once

#include <string>

#include "app/services/tray_service.h"

namespace qm {

struct TrayServiceTestAccess {
  static Task<void> rebuildMenu(TrayService& s, std::string status) {
    return s._rebuildMenu(s.shared_from_this(), std::move(status));
  }
  static bool busy(const TrayService& s) { return s._busy; }
};

}  // namespace qm
