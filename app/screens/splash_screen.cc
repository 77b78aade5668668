#include "app/screens/splash_screen.h"

#include "app/screens/home_screen.h"
#include "app/screens/login_screen.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/ui/navigator.h"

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
}

void SplashScreen::didMount() { spawn(splashCheck(state_)); }

Task<void> splashCheck(std::shared_ptr<SplashState> state) {
  bool loggedIn = false;
  try {
    auto api = std::make_shared<ApiService>();
    loggedIn = co_await api->isLoggedIn();
  } catch (...) {
    // A store that cannot be read leads to the login screen, never to a splash for ever.
  }
  if (!state->mounted()) co_return;
  auto* nav = Navigator::current();
  if (!nav) co_return;
  if (loggedIn)
    nav->replace(std::make_shared<HomeScreen>(state->autostart()));
  else
    nav->replace(std::make_shared<LoginScreen>());
}

}  // namespace qm::app
