#include "app/screens/settings_screen_state.h"

#include "app/lasting_work.h"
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

// What the opening finds: the switches as they are once the login entry has been mended.
struct Switches {
  bool loginOn = false;
  bool bootEnabled = false;
  bool killSwitch = false;
};

// Puts the login entry in place when the unit is on but the entry is not (the unit starts the
// tunnel at boot, but the desktop session would not open the app). Carried through whether
// the screen is still shown or not; when it fails the login switch still shows on while the
// unit is enabled, and the next opening tries again.
Task<Switches> readSwitches(std::shared_ptr<AutostartService> autostart, std::shared_ptr<ApiService> api);

// Boot start as the system has it after a change: the unit installed or removed, or not.
enum class BootChange { noConfig, done, failed };
Task<BootChange> changeSystemBoot(std::shared_ptr<AutostartService> autostart, std::shared_ptr<ApiService> api,
                                  bool value);

// The kill switch stored and followed by the tunnel; true when done.
Task<bool> applyKillSwitch(std::shared_ptr<ApiService> api, std::shared_ptr<VpnService> vpn, bool value);

// True when the control server took the new password.
Task<bool> sendNewPassword(std::shared_ptr<ApiService> api, std::string current, std::string fresh);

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

Task<Switches> readSwitches(std::shared_ptr<AutostartService> autostart, std::shared_ptr<ApiService> api) {
  Completion<std::optional<bool>> unit;
  lastingWork().spawn(askUnitState(autostart, unit));
  Switches found;
  try {
    found.loginOn = co_await api->getAutostartEnabled();
  } catch (...) {
    found.loginOn = false;
  }
  try {
    found.killSwitch = co_await api->getKillSwitch();
  } catch (...) {
    found.killSwitch = false;
  }
  std::optional<bool> unitState = co_await unit;
  // An unanswerable question counts as "not enabled": both switches become usable rather
  // than staying disabled with no word of why, and turning boot start on reports its own
  // failure if the system really cannot do it.
  found.bootEnabled = unitState.value_or(false);
  if (found.bootEnabled && !found.loginOn) found.loginOn = co_await putLoginAutostart(autostart, api, true);
  co_return found;
}

Task<BootChange> changeSystemBoot(std::shared_ptr<AutostartService> autostart, std::shared_ptr<ApiService> api,
                                  bool value) {
  std::optional<std::string> config;
  if (value) {
    try {
      std::optional<int64_t> serverId = co_await api->getLastServerId();
      if (serverId) config = co_await api->getWgConfig(*serverId);
    } catch (...) {
      config.reset();
    }
    if (!config || config->empty()) co_return BootChange::noConfig;
  }
  bool ok = false;
  try {
    ok = co_await autostart->setSystemBootEnabled(value, config);
  } catch (...) {
    // pkexec or the installer could not even start: the same as the installer failing.
    ok = false;
  }
  co_return ok ? BootChange::done : BootChange::failed;
}

Task<bool> applyKillSwitch(std::shared_ptr<ApiService> api, std::shared_ptr<VpnService> vpn, bool value) {
  try {
    co_await api->setKillSwitch(value);
  } catch (...) {
    // Kept in memory by the store and written with its next write; the tunnel follows anyway.
  }
  try {
    co_await vpn->setKillSwitch(value);
  } catch (...) {
    // The tunnel reports its own failures through its status.
  }
  co_return true;
}

Task<bool> sendNewPassword(std::shared_ptr<ApiService> api, std::string current, std::string fresh) {
  try {
    co_await api->changePassword(std::move(current), std::move(fresh));
  } catch (...) {
    co_return false;
  }
  co_return true;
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
  PackageInfoData info;
  try {
    info = co_await _packageInfo->get();
  } catch (...) {
    co_return;  // the version line simply stays away
  }
  if (info.version.empty()) co_return;
  setState([&] { _version = info.version + " (" + info.buildNumber + ")"; });
}

// The reads and the mending of the login entry are carried through by the application; the
// screen shows their answer if it is still there.
Task<void> SettingsScreenState::_loadSwitches() {
  const Switches found = co_await carryOn(readSwitches(_autostartService, _api));
  setState([&] {
    _autostartEnabled = found.loginOn;
    _autostartLoading = false;
    _systemBootEnabled = found.bootEnabled;
    _systemBootLoading = false;
    _killSwitchOn = found.killSwitch;
    _killSwitchLoading = false;
  });
}

void SettingsScreenState::toggleAutostart(bool value) { spawn(_toggleAutostart(value)); }
void SettingsScreenState::toggleSystemBoot(bool value) { spawn(_toggleSystemBoot(value)); }
void SettingsScreenState::toggleKillSwitch(bool value) { spawn(_toggleKillSwitch(value)); }

// The setting is stored and the tunnel follows it at once: turned on while connected, the
// block goes in; turned off, it goes. Neither waits for the screen.
Task<void> SettingsScreenState::_toggleKillSwitch(bool value) {
  setState([&] { _killSwitchOn = value; });
  co_await carryOn(applyKillSwitch(_api, _vpn, value));
}
void SettingsScreenState::changePassword() { spawn(_changePassword()); }

Task<void> SettingsScreenState::_toggleAutostart(bool value) {
  setState([&] { _autostartEnabled = value; });
  const bool reached = co_await carryOn(putLoginAutostart(_autostartService, _api, value));
  if (reached == value) co_return;
  // The switch goes back to where the entry and the flag are.
  setState([&] { _autostartEnabled = reached; });
  showMessage(kLoginAutostartFailedMessage);
}

Task<void> SettingsScreenState::_toggleSystemBoot(bool value) {
  if (_systemBootLoading) co_return;
  setState([&] {
    _systemBootLoading = true;
    _systemBootEnabled = value;
  });

  const BootChange change = co_await carryOn(changeSystemBoot(_autostartService, _api, value));
  if (change == BootChange::noConfig) {
    setState([&] {
      _systemBootEnabled = false;
      _systemBootLoading = false;
    });
    showMessage(kConnectFirstMessage);
    co_return;
  }

  const bool ok = change == BootChange::done;
  // With the switch on, the unit's tunnel comes up behind the block at boot: root's record of it
  // follows the unit.
  if (ok) _vpn->bootUnitChanged();
  if (ok && value && !_autostartEnabled) {
    setState([&] { _autostartEnabled = true; });
    // Without the entry and the flag the login switch must not claim to be on once boot start
    // goes off. Once begun, the entry and the flag are put in step whether the screen stays
    // or not.
    const bool loginOn = co_await carryOn(putLoginAutostart(_autostartService, _api, true));
    if (!loginOn) setState([&] { _autostartEnabled = false; });
  }

  setState([&] {
    _systemBootEnabled = ok ? value : !value;
    _systemBootLoading = false;
  });
  if (!ok && value) showMessage(kBootServiceFailedMessage);
}

Task<void> SettingsScreenState::_changePassword() {
  if (_saving) co_return;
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
  // Sent once asked for: the control server learns of it even when the screen goes at once.
  const bool failed = !co_await carryOn(sendNewPassword(_api, current, fresh));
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
