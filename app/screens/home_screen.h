// The main screen of a signed-in user: the server list, the connect and disconnect flow with
// its fallback to the stored configuration, and the tunnel status.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/vpn_service.h"
#include "app/test_report.h"
#include "app/widgets/power_button.h"
#include "core/models/server.h"
#include "platform/async/task.h"
#include "platform/ui/screen.h"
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

// The TCP probe behind `_isInternetAvailable`: true when a connection to host:port opens
// within `timeoutMs` (it is closed at once); false on any failure. Never fails.
Task<bool> tcpReachable(std::string host, uint16_t port, unsigned timeoutMs);

class HomeScreenState : public ScreenState,
                        public WindowListener,
                        public std::enable_shared_from_this<HomeScreenState> {
 public:
  HomeScreenState(bool autostart, HomeScreenDeps deps = {});
  ~HomeScreenState() override;

  // The start of the screen's life: window listener, status subscription, initial status
  // then the first load, update check. Nothing is waited for.
  void start();
  void dispose() override;
  void onWindowFocus() override;

  bool autostart() const { return _autostart; }
  const std::vector<Server>& servers() const { return _servers; }
  const std::vector<Server>& cachedServers() const { return _cachedServers; }
  const std::optional<Server>& selected() const { return _selected; }
  int pickerGeneration() const { return _pickerGeneration; }
  VpnState vpnState() const { return _vpnState; }
  const std::optional<std::string>& error() const { return _error; }
  bool loading() const { return _loading; }
  bool offline() const { return _offline; }
  const std::optional<std::string>& notice() const { return _notice; }
  bool updateDialogShown() const { return _updateDialogShown; }
  bool updateOffered() const { return _updateOffered; }

  // The power button reacts: a list to connect to, or a tunnel to take down.
  bool powerEnabled() const;
  // The servers the picker offers: the fetched list, else the stored one.
  const std::vector<Server>& pickerServers() const { return _servers.empty() ? _cachedServers : _servers; }

  void _onStatus(const TunnelStatus& status);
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
  Task<void> _loadFromStore();

  bool _autostart;
  std::shared_ptr<ApiService> _api;
  std::shared_ptr<VpnService> _vpn;
  std::shared_ptr<AutostartService> _autostartService;
  WindowFacility* _window;
  bool _listening = false;
  std::string _probeHost;
  uint16_t _probePort;
  unsigned _probeTimeoutMs;
  std::function<Task<std::optional<UpdateOffer>>()> _checkUpdate;

  std::vector<Server> _servers;
  std::vector<Server> _cachedServers;
  std::optional<Server> _selected;
  int _pickerGeneration = 0;
  // Raised by every connect and disconnect of this screen: a connect still waiting for the
  // control server when the user pressed again is no longer wanted.
  int _attempt = 0;
  VpnState _vpnState = VpnState::disconnected;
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

class HomeScreen : public Screen {
 public:
  explicit HomeScreen(bool autostart, HomeScreenDeps deps = {});
  ~HomeScreen() override;
  Gtk::Widget& widget() override { return root_; }
  void dispose() override { state_->dispose(); }
  void didMount() override { state_->start(); }
  bool autostart() const { return state_->autostart(); }
  const std::shared_ptr<HomeScreenState>& state() const { return state_; }

  // The picker now shown (it is replaced when its generation changes); null while the
  // server area shows the spinner or the retry offer.
  Gtk::ComboBoxText* picker() const { return picker_.get(); }

 private:
  void refresh();
  void rebuildPicker();
  void openSettings();
  void reportForTests();

  std::shared_ptr<HomeScreenState> state_;
  Gtk::Box root_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box topbar_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label title_{"Quenmarrow"};
  Gtk::Button settings_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box badge_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label badgeDot_;
  Gtk::Label badgeLabel_;
  PowerButton power_;
  Gtk::Box serverArea_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box pickerHolder_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<Gtk::ComboBoxText> picker_;
  std::vector<int64_t> pickerIds_;
  std::vector<std::string> pickerNames_;
  int pickerBuiltFor_ = -1;
  bool settingPicker_ = false;
  int powerPresses_ = 0;  // handled presses of the power button, for the test report
  Gtk::Spinner spinner_;
  Gtk::Box offlineBox_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label offlineLabel_{"Нет соединения с сервером. Проверьте интернет."};
  Gtk::Button retry_{"Повторить"};
  Gtk::Box noticeBox_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Image noticeIcon_;
  Gtk::Label noticeLabel_;
  Gtk::Label errorLabel_;
  std::string badgeClass_;
  TestReport report_;
  std::shared_ptr<std::string> reportedVersion_;
};

}  // namespace qm::app
