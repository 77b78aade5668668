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
  size_t depth() const { return _screens.size(); }

 private:
  // A screen and, while another lies on top of it, the widget that had the keyboard focus when
  // it was covered: going back puts the focus there again, as a keyboard user expects.
  struct Entry {
    explicit Entry(std::shared_ptr<Screen> s);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    std::shared_ptr<Screen> screen;
    GWeakRef focus;  // cleared when the widget goes (a picker is replaced, for one)
  };

  // Shows the top screen; `returning` when the screen above it has gone.
  void showTop(Gtk::StackTransitionType transition, bool returning = false);
  void retire(std::shared_ptr<Screen> screen);
  void rememberFocus();

  Gtk::Stack _stack;
  std::vector<std::unique_ptr<Entry>> _screens;
  int _nameCounter = 0;
};

}  // namespace qm
