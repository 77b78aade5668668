#include "app/screens/splash_screen.h"

#include "platform/async/async.h"

namespace qm::app {

SplashScreen::SplashScreen(bool autostart) : state_(std::make_shared<SplashState>(autostart)) {
  root_.set_name("splash");
  root_.get_style_context()->add_class("qm-screen");
  spinner_.set_size_request(36, 36);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  spinner_.start();
  root_.pack_start(spinner_, true, true);
  root_.show_all();
  spawn(splashCheck(state_));
}

// The decision between the login and the home screen arrives with sign-in.
Task<void> splashCheck(std::shared_ptr<SplashState>) { co_return; }

}  // namespace qm::app
