#include "app/close_guard.h"

#include "app/process_exit.h"
#include "app/services/tray_service.h"
#include "app/services/vpn_service.h"
#include "platform/async/with_timeout.h"
#include "platform/platform.h"

namespace qm::app {
namespace {
// A pending authentication prompt must not keep a closed application alive.
constexpr unsigned kDisconnectLimitMs = 3000;
}  // namespace

CloseGuard& closeGuard() {
  // Never destroyed: the process ends from inside its close handler.
  static auto* guard = new CloseGuard;
  return *guard;
}

bool CloseGuard::trayAvailable() const {
  if (_deps.trayAvailable) return _deps.trayAvailable();
  return TrayService::instance().isAvailable();
}

WindowFacility* CloseGuard::window() const { return _deps.window ? _deps.window : Platform::get().window(); }

VpnService& CloseGuard::vpn() const { return _deps.vpn ? *_deps.vpn : VpnService::instance(); }

void CloseGuard::onWindowClose() { _work.spawn(handleClose()); }

Task<void> CloseGuard::handleClose() {
  if (_closing) co_return;
  if (trayAvailable()) {
    // The application lives on in the tray; the tunnel is left as it is.
    if (WindowFacility* w = window()) co_await w->hide();
    co_return;
  }
  _closing = true;
  VpnService& service = vpn();
  // Only a tunnel known to be up is taken down; one still coming up stays as it ends up. A lost
  // one goes too: its block would hold the machine's internet with no client left to lift it.
  if (service.state() == VpnState::connected || service.status().lost) {
    try {
      (void)co_await withTimeout(service.disconnect(), kDisconnectLimitMs);
    } catch (...) {
      // leaving anyway
    }
  }
  endProcess();
}

}  // namespace qm::app
