// Decides what closing the window means: hide it to the tray when a tray is there, otherwise
// take a connected tunnel down (at most 3 s) and end the process.
#pragma once

#include "platform/window/window_facility.h"

namespace qm::app {

class CloseGuard : public WindowListener {
 public:
  void onWindowClose() override;
  bool closing() const { return closing_; }

 private:
  bool closing_ = false;
};

// The one process-wide close guard, created on first use.
CloseGuard& closeGuard();

}  // namespace qm::app
