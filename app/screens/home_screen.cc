#include "app/screens/home_screen.h"

#include <nlohmann/json.hpp>

#include "app/screens/login_screen.h"
#include "app/test_report.h"
#include "core/widgets/server_switch_dialog.h"
#include "platform/async/async.h"
#include "platform/info/package_info.h"
#include "platform/ui/accessibility.h"
#include "platform/ui/icons.h"
#include "platform/ui/navigator.h"

// The settings screen and the update check are separate pieces of the app; the home screen
// uses them when they are part of the build.
#if __has_include("app/screens/settings_screen.h")
#include "app/screens/settings_screen.h"
#define QM_HOME_HAS_SETTINGS 1
#endif
#if __has_include("app/services/update_service.h") && __has_include("app/screens/update_dialog.h")
#include "app/screens/update_dialog.h"
#include "app/services/update_service.h"
#define QM_HOME_HAS_UPDATE 1
#endif

namespace qm::app {
namespace {

#ifdef QM_HOME_HAS_UPDATE
// The update check of the running application: a new UpdateService, and the update dialog
// for what it offers.
Task<std::optional<UpdateOffer>> checkForAppUpdate() {
  UpdateService service;
  std::optional<AppUpdate> update = co_await service.checkForUpdate();
  std::optional<UpdateOffer> offer;
  if (update) {
    UpdateOffer found;
    AppUpdate shown = *update;
    found.showDialog = [shown] { return showUpdateDialog(shown); };
    offer = std::move(found);
  }
  co_return offer;
}
#endif

// What the package information says this program is, for the test report: a restarted
// program after an update must be seen to be the new version.
Task<void> readVersionForReport(std::shared_ptr<std::string> out) {
  *out = (co_await PackageInfo::builtIn().get()).version;
}

}  // namespace

namespace {
HomeScreenDeps withAppDefaults(HomeScreenDeps deps) {
#ifdef QM_HOME_HAS_UPDATE
  if (!deps.checkForUpdate) deps.checkForUpdate = checkForAppUpdate;
#endif
  return deps;
}
}  // namespace

HomeScreen::HomeScreen(bool autostart, HomeScreenDeps deps)
    : _state(std::make_shared<HomeScreenState>(autostart, withAppDefaults(std::move(deps)))),
      _reportedVersion(std::make_shared<std::string>()) {
  _root.set_name("home");
  _root.get_style_context()->add_class("qm-screen");

  // Top bar: the title and the settings button.
  _topbar.get_style_context()->add_class("qm-topbar");
  _title.set_name("home-title");
  _title.get_style_context()->add_class("qm-title");
  _title.set_xalign(0);
  _title.set_margin_start(8);
  _settings.set_name("settings-button");
  makeIconButton(_settings, icons::kSettings, "Настройки");
  _settings.set_valign(Gtk::ALIGN_CENTER);
  _topbar.pack_start(_title, true, true);
  _topbar.pack_end(_settings, false, false);
  _root.pack_start(_topbar, false, false);

  // Body: one centred column that scrolls when the window is too small for it.
  _scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller.set_name("home-scroller");
  _root.pack_start(_scroller, true, true);
  _column.set_size_request(332, -1);
  _column.set_halign(Gtk::ALIGN_CENTER);
  _column.set_valign(Gtk::ALIGN_CENTER);
  _column.set_margin_top(24);
  _column.set_margin_bottom(24);
  _column.set_margin_start(24);
  _column.set_margin_end(24);
  auto* clamp = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  clamp->set_center_widget(_column);
  _scroller.add(*clamp);
  scrollToFocus(_scroller, *clamp);

  _badge.set_name("status-badge");
  _badge.get_style_context()->add_class("qm-badge");
  _badge.set_halign(Gtk::ALIGN_CENTER);
  _badgeDot.set_text("●");
  _badgeDot.set_name("status-dot");
  _badgeDot.get_style_context()->add_class("qm-badge-dot");
  _badgeLabel.set_name("status-label");
  _badgeLabel.get_style_context()->add_class("qm-badge-label");
  _badge.pack_start(_badgeDot, false, false);
  _badge.pack_start(_badgeLabel, false, false);
  _column.pack_start(_badge, false, false);

  // Under "Подключено": the tunnel is up but its server does not answer.
  _warning.set_name("silent-warning");
  _warning.set_margin_top(16);
  _warning.textLabel().set_name("silent-warning-text");
  _column.pack_start(_warning, false, false);

  _power.set_margin_top(28);
  _power.set_margin_bottom(28);
  _column.pack_start(_power, false, false);

  _serverArea.set_name("server-area");
  _serverArea.set_size_request(-1, 48);
  _pickerHolder.set_name("picker-holder");
  // The drop-down's label: it names the picker for a screen reader, which would otherwise know
  // it only by the server it shows.
  _pickerLabel.set_name("picker-label");
  _pickerLabel.set_xalign(0);
  _pickerLabel.get_style_context()->add_class("qm-field-label");
  _pickerHolder.pack_start(_pickerLabel, false, false);
  _spinner.set_name("servers-spinner");
  _spinner.set_size_request(28, 28);  // the size of the theme's spinner picture (platform/ui/theme.cc)
  _spinner.set_halign(Gtk::ALIGN_CENTER);
  _spinner.set_valign(Gtk::ALIGN_CENTER);
  _offlineLabel.set_name("servers-unavailable");
  _offlineLabel.get_style_context()->add_class("qm-red");
  _offlineLabel.set_line_wrap(true);
  _offlineLabel.set_justify(Gtk::JUSTIFY_CENTER);
  _offlineLabel.set_max_width_chars(36);
  _retry.set_name("retry-button");
  _retry.get_style_context()->add_class("qm-text-button");
  _retry.set_halign(Gtk::ALIGN_CENTER);
  _offlineBox.pack_start(_offlineLabel, false, false);
  _offlineBox.pack_start(_retry, false, false);
  _serverArea.pack_start(_pickerHolder, false, false);
  _serverArea.pack_start(_spinner, true, false);
  _serverArea.pack_start(_offlineBox, false, false);
  _column.pack_start(_serverArea, false, false);

  _notice.set_name("notice-box");
  _notice.set_margin_top(16);
  _notice.textLabel().set_name("notice-text");
  _column.pack_start(_notice, false, false);

  _errorLabel.set_name("home-error");
  _errorLabel.get_style_context()->add_class("qm-red");
  _errorLabel.set_line_wrap(true);
  // A path or an address in the message has no space to break at: it breaks anywhere rather
  // than widen the window past its 420 px.
  _errorLabel.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _errorLabel.set_justify(Gtk::JUSTIFY_CENTER);
  _errorLabel.set_max_width_chars(36);
  _errorLabel.set_selectable(false);
  // A long message scrolls in a few lines of its own instead of pushing the screen down.
  _errorScroller.set_name("home-error-scroller");
  _errorScroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _errorScroller.set_propagate_natural_height(true);
  _errorScroller.set_max_content_height(96);
  _errorScroller.set_margin_top(16);
  _errorScroller.add(_errorLabel);
  _column.pack_start(_errorScroller, false, false);

  _power.signal_clicked().connect([this] {
    ++_powerPresses;
    _state->spawn(_state->_toggle());
    // A press that changes nothing on screen yet (a cancel while the tunnel tool works) is
    // still a fact a test can wait for.
    reportForTests();
  });
  _retry.signal_clicked().connect([this] { _state->spawn(_state->_loadServers()); });
  _settings.signal_clicked().connect([this] { openSettings(); });
  if (_report.enabled()) _state->spawn(readVersionForReport(_reportedVersion));

  // The view outlives neither its state's handlers nor its widgets: both are dropped on
  // disposal (onChanged) or with the screen (confirmSwitch captures the root widget).
  _state->confirmSwitch = [this](Server server) { return confirmServerSwitch(_root, std::move(server)); };
  _state->onLoggedOut = [] {
    if (auto* nav = Navigator::current()) nav->replaceAll(std::make_shared<LoginScreen>());
  };
  _state->onChanged = [this] { refresh(); };
  _root.show_all();
  refresh();
}

HomeScreen::~HomeScreen() {
  // A switch question still open would otherwise reach a widget that is gone.
  _state->confirmSwitch = nullptr;
  _state->dispose();
}

void HomeScreen::didMount() { _state->start(); }

void HomeScreen::focusInitial() {
  // Where the navigator's slide left the focus (the first control, or none): not the user's.
  auto* window = dynamic_cast<Gtk::Window*>(_root.get_toplevel());
  _focusBefore = window ? window->get_focus() : nullptr;
  _focusPending = true;
  takeInitialFocus();
}

// The power button does not react until there is a list to connect to. The focus waits for it,
// unless the user has moved it meanwhile.
void HomeScreen::takeInitialFocus() {
  if (!_focusPending || !_power.is_sensitive()) return;
  _focusPending = false;
  auto* window = dynamic_cast<Gtk::Window*>(_root.get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  if (!focus || focus == _focusBefore || !focus->is_ancestor(_root)) _power.grab_focus();
}

void HomeScreen::openSettings() {
  auto* nav = Navigator::current();
  if (!nav) return;
  // The settings screen may outlive this one only briefly (it closes with it on sign-out).
  // The sign-out is this screen's work: it goes on when the user leaves the settings, and
  // ends by taking both screens away.
  std::weak_ptr<HomeScreenState> weak = _state;
  std::function<Task<void>()> onLogout = [weak]() -> Task<void> {
    if (auto state = weak.lock()) state->spawn(state->_logout());
    return ready();
  };
#ifdef QM_HOME_HAS_SETTINGS
  nav->push(std::make_shared<SettingsScreen>(std::move(onLogout)));
#else
  (void)onLogout;
#endif
}

void HomeScreen::refresh() {
  const HomeLook look = _state->look();

  _badgeLabel.setMessage(look.badge);
  if (_badgeClass != look.badgeClass) {
    if (!_badgeClass.empty()) _badge.get_style_context()->remove_class(_badgeClass);
    _badgeClass = look.badgeClass;
    _badge.get_style_context()->add_class(_badgeClass);
  }

  _power.setConnected(look.powerConnected);
  _power.setEnabled(look.powerEnabled);
  _power.setSpoken(look.powerAction, look.badge);
  takeInitialFocus();

  const bool loading = look.serverArea == HomeLook::ServerArea::loading;
  _pickerHolder.set_visible(look.serverArea == HomeLook::ServerArea::picker);
  _spinner.set_visible(loading);
  _spinner.property_active() = loading;
  _offlineBox.set_visible(look.serverArea == HomeLook::ServerArea::unavailable);
  if (look.serverArea == HomeLook::ServerArea::picker) rebuildPicker();

  _warning.setNotice(look.warning);
  _notice.setNotice(look.notice);
  _errorLabel.setMessage(look.error);
  reportForTests();
}

// A new picker replaces the old one when its generation or its items change; otherwise the
// one shown only moves to the selected server.
void HomeScreen::rebuildPicker() {
  const HomeScreenState& s = *_state;
  const auto& list = s.pickerServers();
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  for (const auto& server : list) {
    ids.push_back(server.id());
    names.push_back(server.displayName());
  }
  _settingPicker = true;
  if (!_picker || _pickerBuiltFor != s.pickerGeneration() || ids != _pickerIds || names != _pickerNames) {
    // The focus stays on the picker through its replacement (a refused switch).
    const bool hadFocus = _picker && holdsFocus(*_picker);
    if (_picker) _pickerHolder.remove(*_picker);
    _picker = std::make_unique<Gtk::ComboBoxText>();
    _picker->set_name("server-picker");
    a11y::labelFor(_pickerLabel, *_picker);
    for (size_t i = 0; i < list.size(); ++i) _picker->append(std::to_string(ids[i]), names[i]);
    _picker->signal_changed().connect([this] {
      if (_settingPicker || !_picker) return;
      const int index = _picker->get_active_row_number();
      const auto& shown = _state->pickerServers();
      std::optional<Server> picked;
      if (index >= 0 && static_cast<size_t>(index) < shown.size()) picked = shown[index];
      // Handled once the picker's own signal is over: the answer may replace the picker.
      std::weak_ptr<HomeScreenState> weak = _state;
      Glib::signal_idle().connect_once([weak, picked] {
        if (auto state = weak.lock()) state->spawn(state->_onServerPicked(picked));
      });
    });
    // GTK turns a wheel step over a combo box into a new selection: a user scrolling the
    // window would pick another server (or be asked to switch) without meaning to. The wheel
    // scrolls the screen instead; only a choice from the opened list counts.
    _picker->signal_scroll_event().connect(
        [this](GdkEventScroll* event) {
          gtk_widget_event(GTK_WIDGET(_scroller.gobj()), reinterpret_cast<GdkEvent*>(event));
          return true;
        },
        false);
    _pickerHolder.pack_start(*_picker, false, false);
    _picker->show();
    if (hadFocus) _picker->grab_focus();
    _pickerBuiltFor = s.pickerGeneration();
    _pickerIds = std::move(ids);
    _pickerNames = std::move(names);
  }
  if (s.selected())
    _picker->set_active_id(std::to_string(s.selected()->id()));
  else
    _picker->set_active(-1);
  _settingPicker = false;
}

void HomeScreen::reportForTests() {
  if (!_report.enabled()) return;
  const HomeScreenState& s = *_state;
  const HomeLook look = s.look();
  nlohmann::json line;
  line["version"] = *_reportedVersion;
  line["badge"] = look.badge;
  line["power_enabled"] = look.powerEnabled;
  line["power_presses"] = _powerPresses;
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& server : s.pickerServers()) servers.push_back(server.displayName());
  line["servers"] = servers;
  line["selected"] = s.selected() ? nlohmann::json(s.selected()->displayName()) : nlohmann::json(nullptr);
  line["loading"] = s.loading();
  line["notice"] = look.notice ? nlohmann::json(*look.notice) : nlohmann::json(nullptr);
  line["warning"] = look.warning ? nlohmann::json(*look.warning) : nlohmann::json(nullptr);
  line["error"] = look.error ? nlohmann::json(*look.error) : nlohmann::json(nullptr);
  _report.write(line);
}

}  // namespace qm::app
