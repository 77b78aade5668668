// The tray facility: an icon with a tooltip and a context menu of keyed items.
#pragma once

#include <string>
#include <vector>

#include "platform/async/task.h"

namespace qm {

struct TrayMenuItem {
  std::string key;
  std::string label;
  bool enabled = true;
  bool separator = false;
  static TrayMenuItem separatorItem() {
    TrayMenuItem item;
    item.enabled = false;
    item.separator = true;
    return item;
  }
};

class TrayListener {
 public:
  virtual ~TrayListener() = default;
  virtual void onTrayMenuItemClick(const TrayMenuItem& item) { (void)item; }
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Sets the icon from an asset path ("assets/icon.png"). Fails unless a tray host is really
  // there to show it.
  virtual Task<void> setIcon(std::string assetPath) = 0;
  virtual Task<void> setToolTip(std::string text) = 0;
  virtual Task<void> setContextMenu(std::vector<TrayMenuItem> items) = 0;
  virtual void addListener(TrayListener* listener) = 0;
  virtual void removeListener(TrayListener* listener) = 0;
};

}  // namespace qm
