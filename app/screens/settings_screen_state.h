// Settings, its state: password change, start at login and at boot, product name and
// version. No GTK here; the view (settings_screen.h) reflects it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/task.h"
#include "platform/ui/screen_state.h"

namespace qm {
class ApiService;
class AutostartService;
class PackageInfo;
class VpnService;
}  // namespace qm

namespace qm::app {

// What the screen works with; anything left empty is made the ordinary way.
struct SettingsDependencies {
  std::shared_ptr<ApiService> api;
  std::shared_ptr<AutostartService> autostart;
  PackageInfo* packageInfo = nullptr;
  std::shared_ptr<VpnService> vpn;
  // Shows a red message at the bottom of the window.
  std::function<void(const std::string&)> showMessage;
};

inline constexpr const char* kConnectFirstMessage = "Сначала подключитесь к VPN хотя бы один раз";
inline constexpr const char* kBootServiceFailedMessage =
    "Не удалось настроить системный сервис — отмените авторизацию или нет прав";
inline constexpr const char* kLoginAutostartFailedMessage = "Не удалось изменить автозапуск при входе в систему";

class SettingsScreenState : public ScreenState {
 public:
  explicit SettingsScreenState(SettingsDependencies deps);

  // Password fields, kept in step with the view's fields.
  std::string currentText;
  std::string newText;
  std::string repeatText;

  const std::string& version() const { return _version; }
  bool autostartEnabled() const { return _autostartEnabled; }
  bool autostartLoading() const { return _autostartLoading; }
  bool systemBootEnabled() const { return _systemBootEnabled; }
  bool systemBootLoading() const { return _systemBootLoading; }
  bool killSwitchOn() const { return _killSwitchOn; }
  bool killSwitchLoading() const { return _killSwitchLoading; }
  bool saving() const { return _saving; }
  const std::optional<std::string>& error() const { return _error; }
  const std::optional<std::string>& success() const { return _success; }

  // What the login switch shows, and whether the user may move it.
  bool loginSwitchOn() const { return _systemBootEnabled || _autostartEnabled; }
  bool loginSwitchSensitive() const { return !_systemBootEnabled && !_autostartLoading; }
  bool bootSwitchSensitive() const { return !_systemBootLoading; }

  // Starts both loads of the opening side by side; nobody waits for them.
  void start();
  Task<void> _loadVersion();
  Task<void> _loadSwitches();

  // The user's changes; each starts its work without waiting. The change itself is carried
  // through by the application (lasting_work.h) even when the screen goes before it ends;
  // what the screen shows of its answer ends with the screen.
  void toggleAutostart(bool value);
  void toggleSystemBoot(bool value);
  void toggleKillSwitch(bool value);
  void changePassword();
  Task<void> _toggleAutostart(bool value);
  Task<void> _toggleSystemBoot(bool value);
  Task<void> _toggleKillSwitch(bool value);
  Task<void> _changePassword();

 private:
  void showMessage(const std::string& text) const;

  std::shared_ptr<ApiService> _api;
  std::shared_ptr<AutostartService> _autostartService;
  std::shared_ptr<VpnService> _vpn;
  PackageInfo* _packageInfo;
  std::function<void(const std::string&)> _showMessage;

  std::string _version;
  bool _autostartEnabled = false;
  bool _autostartLoading = true;
  bool _systemBootEnabled = false;
  bool _systemBootLoading = true;
  bool _killSwitchOn = false;
  bool _killSwitchLoading = true;
  bool _saving = false;
  std::optional<std::string> _error;
  std::optional<std::string> _success;
};

}  // namespace qm::app
