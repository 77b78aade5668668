// Decides what closing the window means: hide it to the tray when a tray is there, otherwise
// take a connected tunnel down (at most 3 s) and end the process.
#pragma once

#include <functional>

#include "platform/async/async_scope.h"
#include "platform/async/task.h"
#include "platform/window/window_facility.h"

namespace qm {
class VpnService;
}

namespace qm::app {

class CloseGuard : public WindowListener {
 public:
  // What the guard consults when a close event comes. Empty members stand for the
  // process-wide objects, looked up at that moment (the tray comes up after the guard).
  struct Dependencies {
    std::function<bool()> trayAvailable;
    WindowFacility* window = nullptr;
    VpnService* vpn = nullptr;
  };

  CloseGuard() = default;
  explicit CloseGuard(Dependencies deps) : _deps(std::move(deps)) {}

  // Starts the close handler without waiting for it; it ends with the guard.
  void onWindowClose() override;
  // The close handler. Whoever awaits it keeps the guard until it ends.
  Task<void> handleClose();
  bool closing() const { return _closing; }

 private:
  bool trayAvailable() const;
  WindowFacility* window() const;
  VpnService& vpn() const;

  Dependencies _deps;
  // Set once the exit path has begun; never reset.
  bool _closing = false;
  // The close handlers started by close events.
  AsyncScope _work;
};

// The one process-wide close guard, created on first use.
CloseGuard& closeGuard();

}  // namespace qm::app
