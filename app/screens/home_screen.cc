#include "app/screens/home_screen.h"

namespace qm::app {

HomeScreen::HomeScreen(bool autostart) : autostart_(autostart) {
  root_.set_name("home");
  root_.get_style_context()->add_class("qm-screen");
  root_.show();
}

}  // namespace qm::app
