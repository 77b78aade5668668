// The state half of a screen: its fields and operations, with no GTK, so that a screen's
// behaviour is built and tested without a display. The view (screen.h) reflects it.
#pragma once

#include <functional>

namespace qm {

// Base of every screen's state. All behaviour lives in the state, so it is tested without a
// display; `mounted()` is the presence test after every wait.
class ScreenState {
 public:
  virtual ~ScreenState() = default;

  bool mounted() const { return _mounted; }
  // Makes a change of the shown fields and lets the view rebuild. Ignored once disposed.
  void setState(const std::function<void()>& change) {
    if (!_mounted) return;
    change();
    if (onChanged) onChanged();
  }
  // Ends the state's life: from now on `mounted()` is false and nothing is shown.
  virtual void dispose() {
    _mounted = false;
    onChanged = nullptr;
  }

  std::function<void()> onChanged;

 private:
  bool _mounted = true;
};

}  // namespace qm
