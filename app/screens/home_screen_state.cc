// The home screen's behaviour; the view in home_screen.cc only shows what `look()` derives.
#include "app/screens/home_screen_state.h"

#include <exception>
#include <tuple>
#include <utility>

#include "app/services/autostart_service.h"
#include "app/services/tunnel_connect.h"
#include "app/services/vpn_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/platform.h"

namespace qm::app {
namespace {

bool active(VpnState s) { return s == VpnState::connected || s == VpnState::connecting; }

}  // namespace

std::pair<const char*, const char*> badgeOf(VpnState s) {
  switch (s) {
    case VpnState::connecting:
      return {"Подключение…", "qm-badge-connecting"};
    case VpnState::connected:
      return {"Подключено", "qm-badge-connected"};
    case VpnState::error:
      return {"Ошибка", "qm-badge-error"};
    case VpnState::disconnected:
      break;
  }
  return {"Отключено", "qm-badge-disconnected"};
}

HomeScreenState::HomeScreenState(bool autostart, HomeScreenDeps deps)
    : _autostart(autostart),
      _api(deps.api ? std::move(deps.api) : std::make_shared<ApiService>()),
      _vpn(deps.vpn ? std::move(deps.vpn) : VpnService::instance().shared_from_this()),
      _autostartService(deps.autostart ? std::move(deps.autostart) : std::make_shared<AutostartService>()),
      _window(deps.window ? deps.window : Platform::get().window()),
      _probe(std::move(deps.probeHost), deps.probePort, deps.probeTimeoutMs),
      _checkUpdate(std::move(deps.checkForUpdate)) {}

HomeScreenState::~HomeScreenState() {
  // The facility keeps a plain pointer to its listeners.
  if (_listening && _window) _window->removeListener(this);
}

void HomeScreenState::start() {
  if (!mounted()) return;
  if (_window) {
    _window->addListener(this);
    _listening = true;
  }
  // Never cancelled: the stream outlives screens, and a gone screen ignores what it hears.
  std::weak_ptr<HomeScreenState> weak = weak_from_this();
  // A delivery says "the tunnel changed"; what the screen shows is the tunnel as it is now. A
  // value published before the screen's own steps (the start's initial check) can arrive after
  // them, and must not undo what they set (the fallback's notice).
  _vpn->statusStream().subscribe([weak](const TunnelStatus&) {
    if (auto self = weak.lock()) self->_onStatus();
  });
  spawn(_begin());
  spawn(_checkForUpdate());
}

Task<void> HomeScreenState::_begin() {
  // The kill switch decides what a block found at start means: a lost tunnel to bring back,
  // or a leftover to lift.
  bool killSwitch = false;
  try {
    killSwitch = co_await _api->getKillSwitch();
  } catch (...) {
  }
  _vpn->noteKillSwitch(killSwitch);
  co_await _vpn->checkInitialStatus();
  spawn(_loadServers());
}

void HomeScreenState::dispose() {
  if (_listening && _window) _window->removeListener(this);
  _listening = false;
  ScreenState::dispose();
}

void HomeScreenState::onWindowFocus() { spawn(_checkForUpdate()); }

VpnState HomeScreenState::vpnState() const {
  if (_asking) return VpnState::connecting;
  if (_failed) return VpnState::error;
  return _vpn->state();
}

HomeLook HomeScreenState::look() const {
  HomeLook look;
  const VpnState state = vpnState();
  std::tie(look.badge, look.badgeClass) = badgeOf(state);
  look.powerConnected = state == VpnState::connected;
  look.powerEnabled = !_servers.empty() || _offline || active(state);
  look.powerAction = active(state) ? "Отключить" : "Подключить";
  if (state == VpnState::connected && _vpn->status().silent) look.warning = kServerSilentWarning;
  if (!pickerServers().empty())
    look.serverArea = HomeLook::ServerArea::picker;
  else
    look.serverArea = _loading ? HomeLook::ServerArea::loading : HomeLook::ServerArea::unavailable;
  // The kill switch holds everything back while a lost tunnel comes back: that comes first.
  look.notice = state == VpnState::connecting && _vpn->status().lost ? std::optional<std::string>(kConnectionLostNotice)
                                                                      : _notice;
  look.error = _error;
  return look;
}

// The tunnel's news: the state is read from the service; what it changes here is the red line
// and the notice, and the end of this screen's own failure.
void HomeScreenState::_onStatus() {
  setState([&] { _absorbTunnel(); });
}

void HomeScreenState::_absorbTunnel() {
  const TunnelStatus& status = _vpn->status();
  _failed = false;
  switch (status.state) {
    case VpnState::connected:
      // A disconnect that left the tunnel up says why in the red line.
      if (status.error.empty())
        _error.reset();
      else
        _error = status.error;
      break;
    case VpnState::connecting: break;
    case VpnState::disconnected: _notice.reset(); break;
    case VpnState::error: _error = status.error; break;
  }
}

Task<void> HomeScreenState::_loadServers() {
  setState([&] { _loading = true; });
  bool failed = false;
  try {
    std::vector<Server> list = co_await _api->getServers();
    spawn(_api->setCachedServers(list));
    std::optional<int64_t> lastId = co_await _api->getLastServerId();
    setState([&] {
      std::optional<Server> pick;
      if (!_selected) {
        for (const auto& s : list)
          if (lastId && s.id() == *lastId) {
            pick = s;
            break;
          }
        if (!pick && !list.empty()) pick = list.front();
      } else {
        for (const auto& s : list)
          if (s.id() == _selected->id()) {
            pick = s;
            break;
          }
        if (!pick) pick = list.empty() ? *_selected : list.front();
      }
      _servers = std::move(list);
      _cachedServers.clear();
      _loading = false;
      _offline = false;
      _notice.reset();
      if (pick) _selected = std::move(pick);
    });
    if (_autostart && _selected) {
      co_await _connect();
      const bool connected = _vpn->state() == VpnState::connected;
      if (connected && _window) co_await _window->minimize();
    }
  } catch (...) {
    failed = true;
  }
  if (failed) co_await _loadFromStore();
}

// The fetch failed: show the stored list, if any, without ever connecting on its own.
Task<void> HomeScreenState::_loadFromStore() {
  std::vector<Server> stored = co_await _api->getCachedServers();
  if (stored.empty()) {
    setState([&] { _loading = false; });
    co_return;
  }
  std::optional<int64_t> lastId = co_await _api->getLastServerId();
  std::optional<Server> pick;
  for (const auto& s : stored)
    if (lastId && s.id() == *lastId) {
      pick = s;
      break;
    }
  if (!pick) pick = stored.front();
  setState([&] {
    _loading = false;
    _cachedServers = std::move(stored);
    _selected = std::move(pick);
    _offline = true;
    _notice = "Переключение между серверами сейчас недоступно. Выберите сервер и подключитесь к последнему доступному.";
  });
}

void HomeScreenState::_selectServer(const Server& server) {
  setState([&] { _selected = server; });
  spawn(_api->setLastServerId(server.id()));
}

Task<void> HomeScreenState::_onServerPicked(std::optional<Server> server) {
  if (!server || (_selected && server->id() == _selected->id())) co_return;
  if (!active(vpnState())) {
    _selectServer(*server);
    co_return;
  }
  bool confirmed = false;
  if (confirmSwitch) confirmed = co_await confirmSwitch(*server);
  if (!confirmed) {
    setState([&] { ++_pickerGeneration; });
    co_return;
  }
  co_await _disconnect();
  _selectServer(*server);
  co_await _connect();
}

Task<void> HomeScreenState::_toggle() {
  if (active(vpnState()))
    co_await _disconnect();
  else
    co_await _connect();
}

Task<void> HomeScreenState::_disconnect() {
  ++_attempt;  // a connect still asking the control server stops there
  setState([&] { _asking = 0; });
  // No field changes here: the status stream reports the tunnel. A sign-out waits for it, so
  // the control server learns that the tunnel is down before the screen goes.
  // A disconnect that left the tunnel up fails: the control server is not told, and the
  // status carries the reason to the red line.
  try {
    co_await _vpn->disconnect();
    co_await _api->disconnect();
  } catch (...) {
  }
}

Task<void> HomeScreenState::_connect() {
  if (!_selected) {
    setState([&] {
      _failed = true;
      _error = "Сервер не выбран";
    });
    co_return;
  }
  const int attempt = ++_attempt;
  setState([&] {
    _asking = attempt;
    _failed = false;
    _error.reset();
    _notice.reset();
  });
  TunnelConnectDeps deps;
  deps.api = _api;
  deps.vpn = _vpn.get();
  deps.autostart = _autostartService;
  // Asked only while this connect runs, and it ends with the screen: `this` is there.
  deps.internetAvailable = [this] { return _isInternetAvailable(); };
  // A connect whose screen was closed is not wanted either (when it runs outside the screen's
  // work, as a caller's own task).
  deps.stillWanted = [this, attempt] { return mounted() && _attempt == attempt; };
  deps.onFallback = [this] {
    setState([&] { _notice = "Переключение между серверами сейчас недоступно, подключаем к последнему доступному серверу"; });
  };
  const TunnelConnectOutcome outcome = co_await connectToServer(std::move(deps), _selected->id(), {});
  // A later press took this attempt over: that press says what the screen shows.
  if (_attempt != attempt) co_return;
  setState([&] {
    _asking = 0;
    // The tunnel's outcome is on screen with its badge, not a turn of the loop later.
    if (!outcome.error) return _absorbTunnel();
    _failed = true;
    _error = *outcome.error;
    if (outcome.usedStored) _notice.reset();
  });
}

bool HomeScreenState::_isKnownApiError(const std::string& failureText) { return isKnownApiError(failureText); }

Task<bool> HomeScreenState::_isInternetAvailable() { return _probe.reachable(); }

Task<void> HomeScreenState::_logout() {
  co_await _disconnect();
  co_await _api->logout();
  // Takes this screen away: the task ends here, at its last step.
  if (onLoggedOut) onLoggedOut();
}

Task<void> HomeScreenState::_checkForUpdate() {
  if (_updateDialogShown || _updateOffered || !_checkUpdate) co_return;
  std::optional<UpdateOffer> offer;
  try {
    offer = co_await _checkUpdate();
  } catch (...) {
    // The check is background work: a failure is the same as no update.
  }
  if (!offer || !offer->showDialog || _updateDialogShown || _updateOffered) co_return;
  _updateDialogShown = true;
  _updateOffered = true;
  try {
    co_await offer->showDialog();
  } catch (...) {
  }
  _updateDialogShown = false;
}

}  // namespace qm::app
