// The first screen: an empty screen in the background colour with a spinner in its centre.
// It decides between the login screen and the home screen and leaves the stack for good.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "app/screens/splash_state.h"
#include "platform/async/task.h"
#include "platform/ui/screen.h"

namespace qm::app {

class SplashScreen : public Screen {
 public:
  explicit SplashScreen(bool autostart);
  Gtk::Widget& widget() override { return _root; }
  void dispose() override { _state->dispose(); }
  void didMount() override;
  const std::shared_ptr<SplashState>& state() const { return _state; }

 private:
  std::shared_ptr<SplashState> _state;
  Gtk::Box _root{Gtk::ORIENTATION_VERTICAL};
  Gtk::Spinner _spinner;
};

// Asks whether a token is stored and replaces the splash with the next screen. Runs as the
// splash's own work, which ends with it: `state` is there for as long as the task runs.
Task<void> splashCheck(SplashState& state);

}  // namespace qm::app
