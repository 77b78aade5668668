#include "app/screens/settings_screen_state.h"

#include "app/services/autostart_service.h"
#include "app/services/vpn_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/info/package_info.h"
#include "platform/ui/transient_message.h"

namespace qm::app {
namespace {

// Whether the boot unit is enabled, or nothing when the question itself failed (systemctl
// missing, say). Runs beside the flag read and hands its answer over when done.
Task<void> askUnitState(std::shared_ptr<AutostartService> autostart, Completion<std::optional<bool>> out) {
  std::optional<bool> enabled;
  try {
    enabled = co_await autostart->isSystemBootEnabled();
  } catch (...) {
    enabled.reset();
  }
  out.set(enabled);
}

// Puts the login entry and then the stored flag in `value`'s position, and gives the position
// both ended in. When the flag cannot be stored the entry goes back, so that the switch, the
// flag and the entry never disagree: an entry left behind would start the client at the next
// login under a switch that says off.
Task<bool> putLoginAutostart(std::shared_ptr<AutostartService> autostart, std::shared_ptr<ApiService> api, bool value) {
  try {
    co_await autostart->setEnabled(value);
  } catch (...) {
    co_return !value;  // the flag was not touched
  }
  bool stored = true;
  try {
    co_await api->setAutostartEnabled(value);
  } catch (...) {
    stored = false;
  }
  if (stored) co_return value;
  try {
    co_await autostart->setEnabled(!value);
  } catch (...) {
    // The entry stays; so does the flag, which the store keeps in memory although it could not
    // write it, and writes with its next write that succeeds.
    co_return value;
  }
  try {
    co_await api->setAutostartEnabled(!value);
  } catch (...) {
    // The same: the old value is what the store holds from now on.
  }
  co_return !value;
}

}  // namespace

SettingsScreenState::SettingsScreenState(SettingsDependencies deps)
    : _api(deps.api ? std::move(deps.api) : std::make_shared<ApiService>()),
      _autostartService(deps.autostart ? std::move(deps.autostart) : std::make_shared<AutostartService>()),
      _vpn(deps.vpn ? std::move(deps.vpn) : VpnService::instance().shared_from_this()),
      _packageInfo(deps.packageInfo ? deps.packageInfo : &PackageInfo::builtIn()),
      _showMessage(deps.showMessage ? std::move(deps.showMessage)
                                    : std::function<void(const std::string&)>(
                                          [](const std::string& text) { showTransientMessage(text); })) {}

void SettingsScreenState::showMessage(const std::string& text) const {
  if (_showMessage) _showMessage(text);
}

void SettingsScreenState::start() {
  spawn(_loadVersion());
  spawn(_loadSwitches());
}

Task<void> SettingsScreenState::_loadVersion() {
  auto self = shared_from_this();
  PackageInfoData info;
  try {
    info = co_await _packageInfo->get();
  } catch (...) {
    co_return;  // the version line simply stays away
  }
  if (!mounted() || info.version.empty()) co_return;
  setState([&] { _version = info.version + " (" + info.buildNumber + ")"; });
}

Task<void> SettingsScreenState::_loadSwitches() {
  auto self = shared_from_this();
  auto api = _api;
  auto autostart = _autostartService;

  Completion<std::optional<bool>> unit;
  spawn(askUnitState(autostart, unit));
  bool flag = false;
  try {
    flag = co_await api->getAutostartEnabled();
  } catch (...) {
    flag = false;
  }
  bool killSwitch = false;
  try {
    killSwitch = co_await api->getKillSwitch();
  } catch (...) {
    killSwitch = false;
  }
  std::optional<bool> unitState = co_await unit;
  // An unanswerable question counts as "not enabled": both switches become usable rather
  // than staying disabled with no word of why, and turning boot start on reports its own
  // failure if the system really cannot do it.
  const bool bootEnabled = unitState.value_or(false);

  // The unit starts the tunnel at boot, but the desktop session would not open the app: put
  // the login entry in place as well, whether the screen is still shown or not. When that
  // fails the login switch still shows on while the unit is enabled, and the next opening
  // tries again.
  bool loginOn = flag;
  if (bootEnabled && !flag) loginOn = co_await putLoginAutostart(autostart, api, true);

  if (!mounted()) co_return;
  setState([&] {
    _autostartEnabled = loginOn;
    _autostartLoading = false;
    _systemBootEnabled = bootEnabled;
    _systemBootLoading = false;
    _killSwitchOn = killSwitch;
    _killSwitchLoading = false;
  });
}

void SettingsScreenState::toggleAutostart(bool value) { spawn(shared_from_this()->_toggleAutostart(value)); }
void SettingsScreenState::toggleSystemBoot(bool value) { spawn(shared_from_this()->_toggleSystemBoot(value)); }
void SettingsScreenState::toggleKillSwitch(bool value) { spawn(shared_from_this()->_toggleKillSwitch(value)); }

// The setting is stored and the tunnel follows it at once: turned on while connected, the
// block goes in; turned off, it goes. Neither waits for the screen.
Task<void> SettingsScreenState::_toggleKillSwitch(bool value) {
  auto self = shared_from_this();
  auto api = _api;
  auto vpn = _vpn;
  setState([&] { _killSwitchOn = value; });
  try {
    co_await api->setKillSwitch(value);
  } catch (...) {
    // Kept in memory by the store and written with its next write; the tunnel follows anyway.
  }
  co_await vpn->setKillSwitch(value);
}
void SettingsScreenState::changePassword() { spawn(shared_from_this()->_changePassword()); }

Task<void> SettingsScreenState::_toggleAutostart(bool value) {
  auto self = shared_from_this();
  auto api = _api;
  auto autostart = _autostartService;
  setState([&] { _autostartEnabled = value; });
  const bool reached = co_await putLoginAutostart(autostart, api, value);
  if (reached == value || !mounted()) co_return;
  // The switch goes back to where the entry and the flag are.
  setState([&] { _autostartEnabled = reached; });
  showMessage(kLoginAutostartFailedMessage);
}

Task<void> SettingsScreenState::_toggleSystemBoot(bool value) {
  if (_systemBootLoading || !mounted()) co_return;
  auto self = shared_from_this();
  auto api = _api;
  auto autostart = _autostartService;
  setState([&] {
    _systemBootLoading = true;
    _systemBootEnabled = value;
  });

  std::optional<std::string> config;
  if (value) {
    try {
      std::optional<int64_t> serverId = co_await api->getLastServerId();
      if (serverId) config = co_await api->getWgConfig(*serverId);
    } catch (...) {
      config.reset();
    }
    if (!config || config->empty()) {
      if (!mounted()) co_return;
      setState([&] {
        _systemBootEnabled = false;
        _systemBootLoading = false;
      });
      showMessage(kConnectFirstMessage);
      co_return;
    }
  }

  bool ok = false;
  try {
    ok = co_await autostart->setSystemBootEnabled(value, config);
  } catch (...) {
    // pkexec or the installer could not even start: the same as the installer failing.
    ok = false;
  }
  if (!mounted()) co_return;

  if (ok && value && !_autostartEnabled) {
    setState([&] { _autostartEnabled = true; });
    // Without the entry and the flag the login switch must not claim to be on once boot start
    // goes off.
    const bool loginOn = co_await putLoginAutostart(autostart, api, true);
    if (!loginOn) setState([&] { _autostartEnabled = false; });
  }

  setState([&] {
    _systemBootEnabled = ok ? value : !value;
    _systemBootLoading = false;
  });
  if (!ok && value && mounted()) showMessage(kBootServiceFailedMessage);
}

Task<void> SettingsScreenState::_changePassword() {
  if (_saving || !mounted()) co_return;
  auto self = shared_from_this();
  auto api = _api;
  const std::string current = currentText;
  const std::string fresh = newText;
  const std::string repeat = repeatText;
  if (current.empty() || fresh.empty()) {
    setState([&] { _error = "Заполните все поля"; });
    co_return;
  }
  if (fresh != repeat) {
    setState([&] { _error = "Пароли не совпадают"; });
    co_return;
  }
  setState([&] {
    _saving = true;
    _error.reset();
    _success.reset();
  });
  bool failed = false;
  try {
    co_await api->changePassword(current, fresh);
  } catch (...) {
    failed = true;
  }
  if (!mounted()) co_return;
  setState([&] {
    _saving = false;
    if (failed) {
      _error = "Неверный текущий пароль";
    } else {
      currentText.clear();
      newText.clear();
      repeatText.clear();
      _success = "Пароль изменён";
    }
  });
}

}  // namespace qm::app
