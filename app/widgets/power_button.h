// The home screen's round power button, 150 × 150: green when connected, blue otherwise, and
// drawn at 40 % opacity while it does not react.
#pragma once

#include <gtkmm.h>

namespace qm::app {

class PowerButton : public Gtk::Button {
 public:
  PowerButton();
  void setConnected(bool connected);
  bool connected() const { return _connected; }
  // Enabled or not; a disabled button does not react and is drawn faded.
  void setEnabled(bool enabled);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  bool _connected = false;
};

}  // namespace qm::app
