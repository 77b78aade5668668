// The tray facility as our own org.kde.StatusNotifierItem on the session bus, with its menu
// served by libdbusmenu-glib at /MenuBar.
//
// A tray counts only when a host really shows it: the StatusNotifierWatcher has an owner,
// reports a registered host and accepted our item. Otherwise setIcon fails, so the
// application never hides its window into a tray that nobody can see (stock GNOME has none).
//
// Everything happens on the main loop; every D-Bus call is asynchronous.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/async_scope.h"
#include "platform/tray/tray_facility.h"

namespace qm {

class TrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SniTray : public TrayFacility {
 public:
  // Asset paths ("assets/icon.png") are resolved against `assetsDir`. Nothing touches the bus
  // before the first call.
  explicit SniTray(std::string assetsDir);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  Task<void> setIcon(std::string assetPath) override;
  Task<void> setToolTip(std::string text) override;
  Task<void> setContextMenu(std::vector<TrayMenuItem> items) override;
  void addListener(TrayListener* listener) override;
  void removeListener(TrayListener* listener) override;

  // The well-known name the item is exported under: org.kde.StatusNotifierItem-<pid>-<n>.
  const std::string& busName() const;
  // Whether the watcher currently lists our item with a host present.
  bool isRegistered() const;

  struct State;

 private:
  std::shared_ptr<State> _st;
  // Registrations started by the bus (a watcher that came back). Its tasks hold the state, so
  // the tray owns them, and they end with it, before the state goes.
  AsyncScope _work;
};

}  // namespace qm
