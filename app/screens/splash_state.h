// The first screen's state: whether the program was started at login. No GTK here.
#pragma once

#include "platform/ui/screen_state.h"

namespace qm::app {

class SplashState : public ScreenState {
 public:
  explicit SplashState(bool autostart) : _autostart(autostart) {}
  bool autostart() const { return _autostart; }

 private:
  bool _autostart;
};

}  // namespace qm::app
