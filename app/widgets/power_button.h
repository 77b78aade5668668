// The home screen's round power button, 150 × 150: green when connected, blue otherwise, and
// drawn at 40 % opacity while it does not react. It shows no text, so a screen reader knows it
// by the name it is given: what a press does.
#pragma once

#include <gtkmm.h>

#include <string>

namespace qm::app {

class PowerButton : public Gtk::Button {
 public:
  PowerButton();
  void setConnected(bool connected);
  bool connected() const { return _connected; }
  // Enabled or not; a disabled button does not react and is drawn faded.
  void setEnabled(bool enabled);
  // What a press does ("Подключить", "Отключить") and the state it would change, as a screen
  // reader speaks them; a focused button's new name is spoken as it changes.
  void setSpoken(const std::string& action, const std::string& state);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  bool _connected = false;
};

}  // namespace qm::app
