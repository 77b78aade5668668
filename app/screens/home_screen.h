// The main screen of a signed-in user.
#pragma once

#include <gtkmm.h>

#include "platform/ui/screen.h"

namespace qm::app {

class HomeScreen : public Screen {
 public:
  explicit HomeScreen(bool autostart);
  Gtk::Widget& widget() override { return root_; }
  bool autostart() const { return autostart_; }

 private:
  bool autostart_;
  Gtk::Box root_{Gtk::ORIENTATION_VERTICAL};
};

}  // namespace qm::app
