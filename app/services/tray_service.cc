#include "app/services/tray_service.h"

#include <cstring>
#include <utility>

#include "app/process_exit.h"
#include "app/services/bypass_launcher.h"
#include "app/services/tunnel_connect.h"
#include "app/services/vpn_service.h"
#include "core/services/api_service.h"
#include "platform/async/with_timeout.h"
#include "platform/platform.h"
#include "platform/window/window_facility.h"

namespace qm {
namespace {

constexpr const char* kIconActive = "assets/icon.png";
constexpr const char* kIconIdle = "assets/icon_gray.png";
// The control server is not told when the tunnel cannot be left in time.
constexpr unsigned kExitDisconnectLimitMs = 3000;

TrayMenuItem item(const char* key, std::string label, bool enabled) {
  TrayMenuItem i;
  i.key = key;
  i.label = std::move(label);
  i.enabled = enabled;
  return i;
}

}  // namespace

TrayService& TrayService::instance() {
  // Never destroyed: the tray goes away with the process.
  static auto* owner = new std::shared_ptr<TrayService>(new TrayService(Dependencies{}));
  return **owner;
}

std::shared_ptr<TrayService> TrayService::createForTesting(Dependencies deps) {
  return std::shared_ptr<TrayService>(new TrayService(std::move(deps)));
}

TrayService::TrayService(Dependencies deps) : _deps(std::move(deps)) {
  _api = _deps.api ? _deps.api : std::make_shared<ApiService>();
  if (!_deps.bypassUnavailable) _deps.bypassUnavailable = [] { return BypassLauncher::unavailableReason(); };
  if (!_deps.bypassLaunch) _deps.bypassLaunch = [](DesktopApp app) { return BypassApps::launch(std::move(app)); };
}

TrayService::~TrayService() {
  _statusSubscription.cancel();
  _bypassSubscription.cancel();
  _work.dispose();
  if (_listening) {
    if (TrayFacility* t = _tray()) t->removeListener(this);
  }
}

TrayFacility* TrayService::_tray() const { return _deps.tray ? _deps.tray : Platform::get().tray(); }

WindowFacility* TrayService::_window() const { return _deps.window ? _deps.window : Platform::get().window(); }

VpnService& TrayService::_vpn() const { return _deps.vpn ? *_deps.vpn : VpnService::instance(); }

std::vector<TrayMenuItem> TrayService::menuFor(VpnState state, const std::vector<DesktopApp>& bypassApps) {
  const bool connected = state == VpnState::connected;
  const bool connecting = state == VpnState::connecting;
  std::string toggleLabel = "Включить";
  if (connecting)
    toggleLabel = "Подключение…";
  else if (connected)
    toggleLabel = "Отключить";
  std::vector<TrayMenuItem> items;
  items.push_back(item("toggle", toggleLabel, !connecting));
  items.push_back(TrayMenuItem::separatorItem());
  items.push_back(item("show", "Открыть окно", true));
  if (!bypassApps.empty()) {
    items.push_back(TrayMenuItem::separatorItem());
    for (const DesktopApp& app : bypassApps) {
      TrayMenuItem i = item("", "Открыть без VPN: " + app.name, true);
      i.key = std::string(kBypassKeyPrefix) + app.id;
      items.push_back(std::move(i));
    }
  }
  items.push_back(TrayMenuItem::separatorItem());
  items.push_back(item("exit", "Выход", true));
  return items;
}

std::string TrayService::toolTipFor(const TunnelStatus& status) {
  // "connecting" still reads as not connected.
  if (status.state != VpnState::connected) return "Quenmarrow VPN — отключено";
  if (status.silent) return "Quenmarrow VPN — подключено\nСервер не отвечает. Проверьте интернет или выберите другой сервер.";
  return "Quenmarrow VPN — подключено";
}

Task<void> TrayService::init() {
  if (_initialised) co_return;
  _initialised = true;

  TrayFacility* tray = _tray();
  if (!tray) co_return;
  tray->addListener(this);
  _listening = true;

  bool iconSet = false;
  try {
    co_await tray->setIcon(kIconActive);
    iconSet = true;
  } catch (...) {
    // No tray host: the application runs without a tray, and closing the window ends it.
  }
  if (!iconSet) co_return;
  _available = true;

  bool rebuilt = false;
  try {
    co_await _rebuildMenu(_vpn().status());
    rebuilt = true;
  } catch (...) {
  }
  if (!rebuilt) {
    _available = false;
    co_return;
  }

  // Cancelled in the destructor, before the work ends.
  _statusSubscription = _vpn().statusStream().subscribe(
      [this](const TunnelStatus& status) { _work.spawn(_rebuildMenu(status)); });
  // The settings changed the chosen applications: the menu follows at once.
  _bypassSubscription =
      BypassApps::changes().subscribe([this](const int&) { _work.spawn(_rebuildMenu(_vpn().status())); });
}

Task<void> TrayService::_rebuildMenu(TunnelStatus status) {
  const VpnState state = status.state;
  TrayFacility* tray = _tray();
  if (!tray) co_return;
  const bool active = state == VpnState::connected || state == VpnState::connecting;

  // The icon only when its look changes; a failed attempt is retried by the next rebuild.
  if (!_lastIconActive || *_lastIconActive != active) {
    std::string icon = active ? kIconActive : kIconIdle;
    try {
      co_await tray->setIcon(std::move(icon));
      _lastIconActive = active;
    } catch (...) {
    }
  }

  std::string tip = toolTipFor(status);
  try {
    co_await tray->setToolTip(std::move(tip));
  } catch (...) {
  }

  std::vector<DesktopApp> bypassApps;
  try {
    if (!_deps.bypassUnavailable())
      for (const std::string& id : co_await BypassApps::chosen())
        if (std::optional<DesktopApp> app = BypassApps::describe(id)) bypassApps.push_back(std::move(*app));
  } catch (...) {
  }
  std::vector<TrayMenuItem> menu = menuFor(state, bypassApps);
  try {
    co_await tray->setContextMenu(std::move(menu));
  } catch (...) {
  }
}

void TrayService::onTrayMenuItemClick(const TrayMenuItem& clicked) {
  if (clicked.key == "toggle") {
    _work.spawn(_toggle());
  } else if (clicked.key == "show") {
    if (WindowFacility* w = _window()) {
      _work.spawn(w->show());
      _work.spawn(w->focus());
    }
  } else if (clicked.key == "exit") {
    _work.spawn(_exitApp());
  } else if (clicked.key.starts_with(kBypassKeyPrefix)) {
    // Shows nothing, as everything in the tray: the launcher's own line goes to its standard error.
    if (std::optional<DesktopApp> app = BypassApps::describe(clicked.key.substr(std::strlen(kBypassKeyPrefix))))
      _work.spawn([](auto launch, DesktopApp app) -> Task<void> {
        try {
          (void)co_await launch(std::move(app));
        } catch (...) {
        }
      }(_deps.bypassLaunch, std::move(*app)));
  }
}

Task<void> TrayService::_toggle() {
  // A click while a toggle runs is dropped, not queued.
  if (_busy) co_return;
  _busy = true;
  try {
    const VpnState state = _vpn().state();
    if (state != VpnState::connected && state != VpnState::connecting) {
      const std::optional<int64_t> serverId = co_await _api->getLastServerId();
      if (!serverId) {
        // Nothing to connect to yet: the user has to pick a server in the window.
        if (WindowFacility* w = _window()) {
          co_await w->show();
          co_await w->focus();
        }
      } else {
        // The tray's own way: nothing stored, no fallback, no boot refresh, nothing shown.
        TunnelConnectDeps deps;
        deps.api = _api;
        deps.vpn = &_vpn();
        TunnelConnectOptions quiet;
        quiet.storeIssued = false;
        quiet.fallBackToStored = false;
        quiet.refreshBootService = false;
        (void)co_await connectToServer(std::move(deps), *serverId, quiet);
      }
    } else {
      // Also while connecting, although the menu item is disabled then.
      co_await _vpn().disconnect();
      try {
        co_await _api->disconnect();
      } catch (...) {
      }
    }
  } catch (...) {
    // The outcome shows only through the published tunnel status.
  }
  _busy = false;
}

Task<void> TrayService::_exitApp() {
  try {
    // A lost tunnel's block would otherwise hold the machine's internet with no client left.
    if (_vpn().state() == VpnState::connected || _vpn().status().lost) {
      const bool left = co_await withTimeout(_vpn().disconnect(), kExitDisconnectLimitMs);
      if (left) {
        try {
          co_await _api->disconnect();
        } catch (...) {
        }
      }
    }
  } catch (...) {
  }
  // "connecting" (but for a lost tunnel) and every other status end at once, the tunnel left as
  // it is.
  app::endProcess();
}

}  // namespace qm
