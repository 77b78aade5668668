// The state half of a screen: its fields and operations, with no GTK, so that a screen's
// behaviour is built and tested without a display. The view (screen.h) reflects it.
#pragma once

#include <functional>

#include "platform/async/async_scope.h"
#include "platform/async/task.h"

namespace qm {

// Base of every screen's state. All behaviour lives in the state, so it is tested without a
// display.
//
// The screen's work (its requests and what follows them) is spawned into the state's scope
// and ends when the screen is disposed: a task is never resumed into a screen that is gone, so
// nothing after a wait needs to ask whether the screen is still there. A task that disposes
// its own screen (it navigates away) runs on until its next wait, and ends there. Work that
// must finish although its screen goes (a setting the user changed) belongs to an owner that
// outlives the screen.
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
  // Starts work of this screen's without waiting for it; it ends with the screen. Dropped
  // without running once the screen is disposed.
  void spawn(Task<void> task) { _work.spawn(std::move(task)); }
  // Ends the state's life: from now on `mounted()` is false, nothing is shown, and the
  // screen's work has ended (or ends at its next wait when the call comes from inside it).
  // The owner disposes before it destroys the state.
  virtual void dispose() {
    _mounted = false;
    onChanged = nullptr;
    _work.dispose();
  }

  std::function<void()> onChanged;

 private:
  bool _mounted = true;
  AsyncScope _work;
};

}  // namespace qm
