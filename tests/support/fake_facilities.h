// Recording stand-ins for the tray and window facilities, for tests of the services that use
// them. Each operation is recorded as one line, in order.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tray/tray_facility.h"
#include "platform/window/window_facility.h"

namespace qm::test {

// "toggle:Включить | - | show:Открыть окно | - | exit:Выход", a disabled item marked "(off)".
inline std::string describeMenu(const std::vector<TrayMenuItem>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += " | ";
    if (i.separator) {
      out += i.enabled ? "-(on)" : "-";
      continue;
    }
    out += i.key + ":" + i.label;
    if (!i.enabled) out += " (off)";
  }
  return out;
}

class FakeTray : public TrayFacility {
 public:
  Task<void> setIcon(std::string assetPath) override {
    ops.push_back("icon " + assetPath);
    if (iconFailures > 0) {
      --iconFailures;
      throw std::runtime_error("no tray host");
    }
    co_return;
  }
  Task<void> setToolTip(std::string text) override {
    ops.push_back("tooltip " + text);
    if (toolTipFailures > 0) {
      --toolTipFailures;
      throw std::runtime_error("tooltip refused");
    }
    co_return;
  }
  Task<void> setContextMenu(std::vector<TrayMenuItem> items) override {
    ops.push_back("menu " + describeMenu(items));
    if (menuFailures > 0) {
      --menuFailures;
      throw std::runtime_error("menu refused");
    }
    co_return;
  }
  void addListener(TrayListener* l) override {
    if (std::find(listeners.begin(), listeners.end(), l) == listeners.end()) listeners.push_back(l);
  }
  void removeListener(TrayListener* l) override {
    listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
  }

  // A click on the menu item with this key, as the facility reports it.
  void click(const std::string& key) {
    TrayMenuItem item;
    item.key = key;
    auto copy = listeners;
    for (auto* l : copy) l->onTrayMenuItemClick(item);
  }
  // The operations of one kind ("icon", "tooltip", "menu").
  std::vector<std::string> opsOf(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& op : ops)
      if (op.rfind(kind + " ", 0) == 0) out.push_back(op);
    return out;
  }

  std::vector<std::string> ops;
  std::vector<TrayListener*> listeners;
  int iconFailures = 0;
  int toolTipFailures = 0;
  int menuFailures = 0;
};

// A window facility that records what it is asked: every operation in `ops`, the minimize
// requests counted, and the listeners it holds.
class FakeWindow : public WindowFacility {
 public:
  Task<void> ensureInitialized() override { co_return; }
  Task<void> waitUntilReadyToShow(WindowOptions) override { co_return; }
  Task<void> show() override {
    ops.push_back("show");
    visible = true;
    co_return;
  }
  Task<void> hide() override {
    ops.push_back("hide");
    visible = false;
    co_return;
  }
  Task<void> focus() override {
    ops.push_back("focus");
    co_return;
  }
  Task<void> minimize() override {
    ops.push_back("minimize");
    ++minimized;
    co_return;
  }
  Task<void> setPreventClose(bool) override { co_return; }
  bool isVisible() const override { return visible; }
  void addListener(WindowListener* l) override { listeners.push_back(l); }
  void removeListener(WindowListener* l) override { std::erase(listeners, l); }

  std::vector<std::string> ops;
  bool visible = true;
  int minimized = 0;
  std::vector<WindowListener*> listeners;
};

}  // namespace qm::test
