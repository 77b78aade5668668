#include "app/screens/splash_screen.h"

#include "app/screens/home_screen.h"
#include "app/screens/login_screen.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/ui/navigator.h"

namespace qm::app {

SplashScreen::SplashScreen(bool autostart) : _state(std::make_shared<SplashState>(autostart)) {
  _root.set_name("splash");
  _root.get_style_context()->add_class("qm-screen");
  _spinner.set_size_request(36, 36);
  _spinner.get_style_context()->add_class("qm-spinner-large");  // the theme has its picture
  _spinner.set_halign(Gtk::ALIGN_CENTER);
  _spinner.set_valign(Gtk::ALIGN_CENTER);
  _spinner.start();
  _root.pack_start(_spinner, true, true);
  _root.show_all();
}

void SplashScreen::didMount() { _state->spawn(splashCheck(*_state)); }

Task<void> splashCheck(SplashState& state) {
  bool loggedIn = false;
  try {
    auto api = std::make_shared<ApiService>();
    loggedIn = co_await api->isLoggedIn();
  } catch (...) {
    // A store that cannot be read leads to the login screen, never to a splash for ever.
  }
  auto* nav = Navigator::current();
  if (!nav) co_return;
  // Takes the splash away: the task ends here, at its last step.
  if (loggedIn)
    nav->replace(std::make_shared<HomeScreen>(state.autostart()));
  else
    nav->replace(std::make_shared<LoginScreen>());
}

}  // namespace qm::app
