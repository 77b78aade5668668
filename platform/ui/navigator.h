// Screens placed on top of one another or replacing one another, with a slide transition.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <vector>

#include "platform/ui/screen.h"

namespace qm {

class Navigator {
 public:
  Navigator();
  ~Navigator();

  // The navigator of the running application (null before the app root made one).
  static Navigator* current();
  static void setCurrent(Navigator* navigator);

  Gtk::Widget& widget() { return _stack; }

  void push(std::shared_ptr<Screen> screen);
  void pop();
  // The top screen gives way to `screen`; it is disposed.
  void replace(std::shared_ptr<Screen> screen);
  // Every screen gives way to `screen`.
  void replaceAll(std::shared_ptr<Screen> screen);

  std::shared_ptr<Screen> top() const;
  // No slide is running: every shown widget is where it will stay.
  bool settled() const { return !_stack.get_transition_running(); }
  // Emitted when a slide starts or ends.
  Glib::SignalProxyProperty settledChanged() { return _stack.property_transition_running().signal_changed(); }
  size_t depth() const { return _screens.size(); }

 private:
  void showTop(Gtk::StackTransitionType transition);
  void retire(std::shared_ptr<Screen> screen);

  Gtk::Stack _stack;
  std::vector<std::shared_ptr<Screen>> _screens;
  int _nameCounter = 0;
};

}  // namespace qm
