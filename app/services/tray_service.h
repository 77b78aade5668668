// The application in the desktop's tray: an icon and tooltip that follow the tunnel status,
// and a menu that connects to the last server or disconnects, brings the window back, and
// quits. It works in the background: it shows no messages and swallows its failures.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/bypass_apps.h"
#include "app/services/vpn_service.h"
#include "platform/async/async_scope.h"
#include "platform/async/broadcast.h"
#include "platform/async/task.h"
#include "platform/tray/tray_facility.h"

namespace qm {

class ApiService;
class VpnService;
class WindowFacility;

class TrayService : public TrayListener {
 public:
  // Where the service reaches the tray, the window, the tunnel and the control server. Empty
  // members stand for the process-wide ones (the platform registry, VpnService::instance, a
  // new ApiService of its own).
  struct Dependencies {
    TrayFacility* tray = nullptr;
    WindowFacility* window = nullptr;
    VpnService* vpn = nullptr;
    std::shared_ptr<ApiService> api;
    // Whether applications can go around the tunnel here (bypass_launcher.h), and their launch.
    std::function<std::optional<std::string>()> bypassUnavailable;
    std::function<Task<std::optional<std::string>>(DesktopApp)> bypassLaunch;
  };

  static TrayService& instance();
  // A service of its own for one test; `instance` stays untouched.
  static std::shared_ptr<TrayService> createForTesting(Dependencies deps);

  ~TrayService() override;
  TrayService(const TrayService&) = delete;
  TrayService& operator=(const TrayService&) = delete;

  // Icon, tooltip, menu and the status subscription. Runs its body once. The caller keeps the
  // service until it ends (the process-wide one is never destroyed).
  Task<void> init();
  // True once the icon was set, unless the first rebuild failed.
  bool isAvailable() const { return _available; }

  // Dispatches on the item's key and returns at once.
  void onTrayMenuItemClick(const TrayMenuItem& item) override;

  // The menu for one tunnel state, in order, with an entry per application the user runs
  // around the tunnel ("Открыть без VPN: NAME", key "bypass:ID").
  static std::vector<TrayMenuItem> menuFor(VpnState state, const std::vector<DesktopApp>& bypassApps = {});
  static constexpr const char* kBypassKeyPrefix = "bypass:";
  static std::string toolTipFor(const TunnelStatus& status);

 private:
  explicit TrayService(Dependencies deps);
  friend struct TrayServiceTestAccess;

  Task<void> _rebuildMenu(TunnelStatus status);
  Task<void> _toggle();
  Task<void> _exitApp();

  TrayFacility* _tray() const;
  WindowFacility* _window() const;
  VpnService& _vpn() const;

  Dependencies _deps;
  std::shared_ptr<ApiService> _api;
  bool _busy = false;
  bool _initialised = false;
  bool _available = false;
  bool _listening = false;
  // Whether the coloured (true) or grey (false) icon was the last one set successfully.
  std::optional<bool> _lastIconActive;
  Broadcast<TunnelStatus>::Subscription _statusSubscription;
  Broadcast<int>::Subscription _bypassSubscription;
  // What the menu and the status start (rebuilds, a toggle, the exit); it ends with the
  // service.
  AsyncScope _work;
};

}  // namespace qm
