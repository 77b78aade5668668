// The window facility: what the application does with its one main window.
#pragma once

#include <string>
#include <vector>

#include "platform/async/task.h"

namespace qm {

struct WindowOptions {
  bool normalTitleBar = true;  // the title bar of the normal style, window buttons visible
  int width = 0;
  int height = 0;
  bool center = false;
  int minWidth = 0;
  int minHeight = 0;
  std::string title;
};

// Listens to window events. Every handler has an empty default.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // The window was asked to close while prevent-close is on (its close button, or the
  // desktop's close command).
  virtual void onWindowClose() {}
  virtual void onWindowFocus() {}
};

class WindowFacility {
 public:
  virtual ~WindowFacility() = default;
  virtual Task<void> ensureInitialized() = 0;
  // Applies the options in their declared order; completes when the window may be shown.
  virtual Task<void> waitUntilReadyToShow(WindowOptions options) = 0;
  virtual Task<void> show() = 0;
  virtual Task<void> hide() = 0;
  virtual Task<void> focus() = 0;
  virtual Task<void> minimize() = 0;
  virtual Task<void> setPreventClose(bool prevent) = 0;
  virtual bool isVisible() const = 0;
  virtual void addListener(WindowListener* listener) = 0;
  virtual void removeListener(WindowListener* listener) = 0;
};

}  // namespace qm
