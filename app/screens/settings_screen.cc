#include "app/screens/settings_screen.h"

#include "app/services/autostart_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/info/package_info.h"
#include "platform/ui/navigator.h"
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
      _packageInfo(deps.packageInfo ? deps.packageInfo : &PackageInfo::builtIn()),
      _showMessage(deps.showMessage ? std::move(deps.showMessage) : std::function<void(const std::string&)>(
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
  });
}

void SettingsScreenState::toggleAutostart(bool value) { spawn(shared_from_this()->_toggleAutostart(value)); }
void SettingsScreenState::toggleSystemBoot(bool value) { spawn(shared_from_this()->_toggleSystemBoot(value)); }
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

SettingsScreen::SettingsScreen(std::function<Task<void>()> onLogout, SettingsDependencies deps)
    : onLogout_(std::move(onLogout)), state_(std::make_shared<SettingsScreenState>(std::move(deps))) {
  root_.set_name("settings");
  root_.get_style_context()->add_class("qm-screen");

  // Top bar: back arrow and title.
  topBar_.get_style_context()->add_class("qm-topbar");
  back_.set_name("settings-back");
  back_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back_.set_tooltip_text("Назад");
  back_.set_valign(Gtk::ALIGN_CENTER);
  title_.get_style_context()->add_class("qm-title");
  title_.set_xalign(0);
  topBar_.pack_start(back_, false, false);
  topBar_.pack_start(title_, true, true);
  root_.pack_start(topBar_, false, false);

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  scroller_.get_style_context()->add_class("qm-screen");
  root_.pack_start(scroller_, true, true);

  column_.set_margin_top(20);
  column_.set_margin_bottom(24);
  column_.set_margin_start(20);
  column_.set_margin_end(20);

  passwordTitle_.set_xalign(0);
  passwordTitle_.get_style_context()->add_class("qm-section-title");
  for (Gtk::Label* line : {&errorLabel_, &successLabel_}) {
    line->set_xalign(0);
    line->set_line_wrap(true);
  }
  errorLabel_.set_name("settings-error");
  errorLabel_.get_style_context()->add_class("qm-red");
  successLabel_.set_name("settings-success");
  successLabel_.get_style_context()->add_class("qm-green");
  current_.entry().set_name("current-password");
  new_.entry().set_name("new-password");
  repeat_.entry().set_name("repeat-password");
  save_.set_name("settings-save");
  save_.set_margin_top(4);
  loginSwitch_.set_name("login-autostart");
  bootSwitch_.set_margin_top(6);
  bootSwitch_.set_name("boot-autostart");
  logout_.set_name("settings-logout");
  logout_.get_style_context()->add_class("qm-danger-outline");
  productName_.set_xalign(0);
  productName_.get_style_context()->add_class("qm-product-name");
  versionLabel_.set_name("settings-version");
  versionLabel_.set_xalign(0);
  versionLabel_.get_style_context()->add_class("qm-grey");
  description_.set_xalign(0);
  description_.set_line_wrap(true);
  description_.get_style_context()->add_class("qm-small");
  description_.get_style_context()->add_class("qm-grey");

  column_.pack_start(passwordTitle_, false, false);
  column_.pack_start(errorLabel_, false, false);
  column_.pack_start(successLabel_, false, false);
  column_.pack_start(current_, false, false);
  column_.pack_start(new_, false, false);
  column_.pack_start(repeat_, false, false);
  column_.pack_start(save_, false, false);
  column_.pack_start(*makeDivider(), false, false, 4);
  column_.pack_start(loginSwitch_, false, false);
  column_.pack_start(bootSwitch_, false, false);
  column_.pack_start(*makeDivider(), false, false, 4);
  column_.pack_start(logout_, false, false);
  column_.pack_start(*makeDivider(), false, false, 4);
  auto* about = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  about->pack_start(productName_, false, false);
  about->pack_start(versionLabel_, false, false);
  about->pack_start(description_, false, false);
  column_.pack_start(*about, false, false);
  scroller_.add(column_);

  // Enter in the password fields does nothing on purpose: only the button saves.
  current_.entry().signal_changed().connect([this] { state_->currentText = current_.text(); });
  new_.entry().signal_changed().connect([this] { state_->newText = new_.text(); });
  repeat_.entry().signal_changed().connect([this] { state_->repeatText = repeat_.text(); });
  save_.signal_clicked().connect([this] { state_->changePassword(); });
  // GTK may deliver the notification of a position set by refresh() only after the handler
  // that caused it has returned, so it reaches onToggled: a position equal to the state's is
  // no change of the user's.
  loginSwitch_.onToggled = [this](bool on) {
    if (on != state_->loginSwitchOn()) state_->toggleAutostart(on);
    refresh();
  };
  bootSwitch_.onToggled = [this](bool on) {
    if (on != state_->systemBootEnabled()) state_->toggleSystemBoot(on);
    refresh();  // a change refused by the state puts the switch back
  };
  logout_.signal_clicked().connect([this] {
    auto logout = onLogout_;  // the logout may take this screen away
    if (logout) spawn(logout());
  });
  back_.signal_clicked().connect([] {
    if (auto* nav = Navigator::current()) nav->pop();
  });

  state_->onChanged = [this] { refresh(); };
  root_.show_all();
  refresh();
}

void SettingsScreen::refresh() {
  const auto& s = *state_;
  errorLabel_.set_visible(s.error().has_value());
  errorLabel_.set_text(s.error().value_or(""));
  successLabel_.set_visible(s.success().has_value());
  successLabel_.set_text(s.success().value_or(""));
  if (current_.text() != s.currentText) current_.setText(s.currentText);
  if (new_.text() != s.newText) new_.setText(s.newText);
  if (repeat_.text() != s.repeatText) repeat_.setText(s.repeatText);
  save_.setBusy(s.saving());
  loginSwitch_.setActive(s.loginSwitchOn());
  loginSwitch_.control().set_sensitive(s.loginSwitchSensitive());
  bootSwitch_.setActive(s.systemBootEnabled());
  bootSwitch_.control().set_sensitive(s.bootSwitchSensitive());
  versionLabel_.set_visible(!s.version().empty());
  versionLabel_.set_text(s.version().empty() ? std::string() : "Версия " + s.version());
}

}  // namespace qm::app
