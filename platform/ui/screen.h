// Screens: a state object (fields and operations, no GTK) and a view (GTK widgets built once,
// refreshed from the state after every change).
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace qm {

// Base of every screen's state. All behaviour lives in the state, so it is tested without a
// display; `mounted()` is the presence test after every wait.
class ScreenState {
 public:
  virtual ~ScreenState() = default;

  bool mounted() const { return mounted_; }
  // Makes a change of the shown fields and lets the view rebuild. Ignored once disposed.
  void setState(const std::function<void()>& change) {
    if (!mounted_) return;
    change();
    if (onChanged) onChanged();
  }
  // Ends the state's life: from now on `mounted()` is false and nothing is shown.
  virtual void dispose() {
    mounted_ = false;
    onChanged = nullptr;
  }

  std::function<void()> onChanged;

 private:
  bool mounted_ = true;
};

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
