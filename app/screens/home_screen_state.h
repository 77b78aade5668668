// The main screen of a signed-in user, its state: the server list, the connect and
// disconnect flow with its fallback to the stored configuration, and the tunnel status. No
// GTK here; the view (home_screen.h) shows what `look()` derives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/internet_probe.h"
#include "app/services/vpn_service.h"
#include "core/models/server.h"
#include "platform/async/task.h"
#include "platform/ui/screen_state.h"
#include "platform/window/window_facility.h"

namespace qm {
class ApiService;
class AutostartService;
class VpnService;
}  // namespace qm

namespace qm::app {

// An update the check found, as the home screen sees it: the way to show its dialog, which
// completes when the dialog closes.
struct UpdateOffer {
  std::function<Task<void>()> showDialog;
};

// What the home screen works with. Every empty member takes the running application's own
// (a new ApiService and AutostartService, the single VpnService, the platform's window).
struct HomeScreenDeps {
  std::shared_ptr<ApiService> api;
  std::shared_ptr<VpnService> vpn;
  std::shared_ptr<AutostartService> autostart;
  WindowFacility* window = nullptr;
  // The internet probe: a TCP connection that opens within the time means "online".
  std::string probeHost = "1.1.1.1";
  uint16_t probePort = 53;
  unsigned probeTimeoutMs = 3000;
  // Looks for a newer version; gives the offer or nothing and never fails.
  std::function<Task<std::optional<UpdateOffer>>()> checkForUpdate;
};

// Everything the home screen shows, derived by `HomeScreenState::look()` from the screen's
// facts (the tunnel's state, the server lists, the load, the last failure and notice). The view
// applies it and nothing else, so what a user sees is decided in one place.
struct HomeLook {
  enum class ServerArea { picker, loading, unavailable };
  std::string badge;  // "Отключено", "Подключение…", "Подключено" or "Ошибка"
  std::string badgeClass;  // the badge's style class, one per state
  bool powerConnected = false;
  bool powerEnabled = false;
  std::string powerAction;  // what a press does, the power button's spoken name

  ServerArea serverArea = ServerArea::loading;
  std::optional<std::string> notice;
  // Under the badge, in amber: the tunnel is up but its server does not answer.
  std::optional<std::string> warning;
  std::optional<std::string> error;
};

// The badge's text and style class for a state; the command line says the state in the same words.
std::pair<const char*, const char*> badgeOf(VpnState state);

inline constexpr const char* kServerSilentWarning = "Сервер не отвечает. Проверьте интернет или выберите другой сервер.";
inline constexpr const char* kConnectionLostNotice = "Соединение потеряно. Интернет заблокирован до переподключения.";

class HomeScreenState : public ScreenState,
                        public WindowListener,
                        public std::enable_shared_from_this<HomeScreenState> {
 public:
  HomeScreenState(bool autostart, HomeScreenDeps deps = {});
  ~HomeScreenState() override;

  // The start of the screen's life: window listener, status subscription, initial status
  // then the first load, update check. Nothing is waited for; the work is the screen's and
  // ends when it is disposed.
  void start();
  void dispose() override;
  void onWindowFocus() override;

  bool autostart() const { return _autostart; }
  const std::vector<Server>& servers() const { return _servers; }
  const std::vector<Server>& cachedServers() const { return _cachedServers; }
  const std::optional<Server>& selected() const { return _selected; }
  int pickerGeneration() const { return _pickerGeneration; }
  // The tunnel as the service has it, or this screen's own connect while it asks the control
  // server (connecting) or after it failed before the tunnel was tried (error).
  VpnState vpnState() const;
  const std::optional<std::string>& error() const { return _error; }
  bool loading() const { return _loading; }
  bool offline() const { return _offline; }
  const std::optional<std::string>& notice() const { return _notice; }
  bool updateDialogShown() const { return _updateDialogShown; }
  bool updateOffered() const { return _updateOffered; }

  HomeLook look() const;
  // The power button reacts: a list to connect to, or a tunnel to take down.
  bool powerEnabled() const { return look().powerEnabled; }
  // The servers the picker offers: the fetched list, else the stored one.
  const std::vector<Server>& pickerServers() const { return _servers.empty() ? _cachedServers : _servers; }

  void _onStatus();
  Task<void> _loadServers();
  void _selectServer(const Server& server);
  Task<void> _onServerPicked(std::optional<Server> server);
  Task<void> _toggle();
  Task<void> _connect();
  Task<void> _disconnect();
  Task<void> _logout();
  Task<void> _checkForUpdate();
  static bool _isKnownApiError(const std::string& failureText);
  Task<bool> _isInternetAvailable();

  // Set by the view: the switch question over the screen, and what follows a sign-out while
  // the screen is still shown (the login screen becomes the only screen).
  std::function<Task<bool>(Server)> confirmSwitch;
  std::function<void()> onLoggedOut;

 private:
  // The first steps of the screen's life: the kill switch, the tunnel found at start, then
  // the server list.
  Task<void> _begin();
  Task<void> _loadFromStore();
  void _absorbTunnel();

  bool _autostart;
  std::shared_ptr<ApiService> _api;
  std::shared_ptr<VpnService> _vpn;
  std::shared_ptr<AutostartService> _autostartService;
  WindowFacility* _window;
  bool _listening = false;
  InternetProbe _probe;
  std::function<Task<std::optional<UpdateOffer>>()> _checkUpdate;

  std::vector<Server> _servers;
  std::vector<Server> _cachedServers;
  std::optional<Server> _selected;
  int _pickerGeneration = 0;
  // Raised by every connect and disconnect of this screen: a connect still waiting for the
  // control server when the user pressed again is no longer wanted.
  int _attempt = 0;
  // The attempt of this screen's that is asking the control server (the tunnel is not tried
  // yet); 0 when none is.
  int _asking = 0;
  // This screen's connect failed before the tunnel was tried; until the tunnel's next news.
  bool _failed = false;
  // The red line: the last failure, until the tunnel is up without one.
  std::optional<std::string> _error;
  bool _loading = true;
  bool _offline = false;
  std::optional<std::string> _notice;
  bool _updateDialogShown = false;
  // An update was offered on this screen already. Closing the dialog gives the window its
  // focus back, and a new check on that focus would put the same offer straight back up:
  // "Позже" could never be answered. The next start (or sign-in) offers it again.
  bool _updateOffered = false;
};

}  // namespace qm::app
