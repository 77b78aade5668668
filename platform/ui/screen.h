// Screens: a state object (fields and operations, no GTK: screen_state.h) and a view (GTK
// widgets built once, refreshed from the state after every change).
#pragma once

#include <gtkmm.h>

#include <memory>

#include "platform/ui/screen_state.h"

namespace qm {

// A screen in the navigator: its widget and its life.
class Screen : public std::enable_shared_from_this<Screen> {
 public:
  virtual ~Screen() = default;
  virtual Gtk::Widget& widget() = 0;
  // The screen left the navigator for good.
  virtual void dispose() {}
  // Where the keyboard focus goes when the screen is shown.
  virtual void focusInitial() {}
  // The screen was placed in the navigator; work that may navigate starts here, never in
  // the constructor (the screen is not in the stack yet there).
  virtual void didMount() {}
};

}  // namespace qm
