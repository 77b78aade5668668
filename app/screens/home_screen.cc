#include "app/screens/home_screen.h"

#include <nlohmann/json.hpp>

#include "app/screens/login_screen.h"
#include "app/test_report.h"
#include "core/widgets/server_switch_dialog.h"
#include "platform/async/async.h"
#include "platform/info/package_info.h"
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

Task<void> nothingToDo() { co_return; }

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
    : state_(std::make_shared<HomeScreenState>(autostart, withAppDefaults(std::move(deps)))),
      reportedVersion_(std::make_shared<std::string>()) {
  root_.set_name("home");
  root_.get_style_context()->add_class("qm-screen");

  // Top bar: the title and the settings button.
  topbar_.get_style_context()->add_class("qm-topbar");
  title_.set_name("home-title");
  title_.get_style_context()->add_class("qm-title");
  title_.set_xalign(0);
  title_.set_margin_start(8);
  settings_.set_name("settings-button");
  settings_.set_image_from_icon_name("emblem-system-symbolic", Gtk::ICON_SIZE_BUTTON);
  settings_.set_tooltip_text("Настройки");
  settings_.set_valign(Gtk::ALIGN_CENTER);
  topbar_.pack_start(title_, true, true);
  topbar_.pack_end(settings_, false, false);
  root_.pack_start(topbar_, false, false);

  // Body: one centred column that scrolls when the window is too small for it.
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_name("home-scroller");
  root_.pack_start(scroller_, true, true);
  column_.set_size_request(332, -1);
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.set_margin_top(24);
  column_.set_margin_bottom(24);
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  auto* clamp = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  clamp->set_center_widget(column_);
  scroller_.add(*clamp);

  badge_.set_name("status-badge");
  badge_.get_style_context()->add_class("qm-badge");
  badge_.set_halign(Gtk::ALIGN_CENTER);
  badgeDot_.set_text("●");
  badgeDot_.set_name("status-dot");
  badgeDot_.get_style_context()->add_class("qm-badge-dot");
  badgeLabel_.set_name("status-label");
  badgeLabel_.get_style_context()->add_class("qm-badge-label");
  badge_.pack_start(badgeDot_, false, false);
  badge_.pack_start(badgeLabel_, false, false);
  column_.pack_start(badge_, false, false);

  power_.set_margin_top(28);
  power_.set_margin_bottom(28);
  column_.pack_start(power_, false, false);

  serverArea_.set_name("server-area");
  serverArea_.set_size_request(-1, 48);
  pickerHolder_.set_name("picker-holder");
  spinner_.set_name("servers-spinner");
  spinner_.set_size_request(28, 28);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  offlineLabel_.set_name("servers-unavailable");
  offlineLabel_.get_style_context()->add_class("qm-red");
  offlineLabel_.set_line_wrap(true);
  offlineLabel_.set_justify(Gtk::JUSTIFY_CENTER);
  offlineLabel_.set_max_width_chars(36);
  retry_.set_name("retry-button");
  retry_.get_style_context()->add_class("qm-text-button");
  retry_.set_halign(Gtk::ALIGN_CENTER);
  offlineBox_.pack_start(offlineLabel_, false, false);
  offlineBox_.pack_start(retry_, false, false);
  serverArea_.pack_start(pickerHolder_, false, false);
  serverArea_.pack_start(spinner_, true, false);
  serverArea_.pack_start(offlineBox_, false, false);
  column_.pack_start(serverArea_, false, false);

  noticeBox_.set_name("notice-box");
  noticeBox_.get_style_context()->add_class("qm-notice-box");
  noticeBox_.set_margin_top(16);
  noticeIcon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  noticeIcon_.set_valign(Gtk::ALIGN_START);
  noticeLabel_.set_name("notice-text");
  noticeLabel_.set_line_wrap(true);
  noticeLabel_.set_xalign(0);
  noticeLabel_.set_max_width_chars(30);
  noticeBox_.pack_start(noticeIcon_, false, false);
  noticeBox_.pack_start(noticeLabel_, true, true);
  column_.pack_start(noticeBox_, false, false);

  errorLabel_.set_name("home-error");
  errorLabel_.get_style_context()->add_class("qm-red");
  errorLabel_.set_line_wrap(true);
  errorLabel_.set_justify(Gtk::JUSTIFY_CENTER);
  errorLabel_.set_max_width_chars(36);
  errorLabel_.set_margin_top(16);
  errorLabel_.set_selectable(false);
  column_.pack_start(errorLabel_, false, false);

  power_.signal_clicked().connect([this] {
    ++powerPresses_;
    spawn(state_->_toggle());
    // A press that changes nothing on screen yet (a cancel while the tunnel tool works) is
    // still a fact a test can wait for.
    reportForTests();
  });
  retry_.signal_clicked().connect([this] { spawn(state_->_loadServers()); });
  settings_.signal_clicked().connect([this] { openSettings(); });
  if (report_.enabled()) {
    spawn(readVersionForReport(reportedVersion_));
    power_.signal_size_allocate().connect([this](Gtk::Allocation&) { reportForTests(); });
    // The screen slides in: where the button is changes with every frame of the transition
    // while its allocation stays the same, so the position is reported again as it is drawn.
    power_.signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
          reportForTests();
          return false;
        },
        false);
  }

  // The view outlives neither its state's handlers nor its widgets: both are dropped on
  // disposal (onChanged) or with the screen (confirmSwitch captures the root widget).
  state_->confirmSwitch = [this](Server server) { return confirmServerSwitch(root_, std::move(server)); };
  state_->onLoggedOut = [] {
    if (auto* nav = Navigator::current()) nav->replaceAll(std::make_shared<LoginScreen>());
  };
  state_->onChanged = [this] { refresh(); };
  root_.show_all();
  refresh();
}

HomeScreen::~HomeScreen() {
  // A switch question still open would otherwise reach a widget that is gone.
  state_->confirmSwitch = nullptr;
  state_->dispose();
}

void HomeScreen::openSettings() {
  auto* nav = Navigator::current();
  if (!nav) return;
  // The settings screen may outlive this one only briefly (it closes with it on sign-out).
  std::weak_ptr<HomeScreenState> weak = state_;
  std::function<Task<void>()> onLogout = [weak]() -> Task<void> {
    auto state = weak.lock();
    return state ? state->_logout() : nothingToDo();
  };
#ifdef QM_HOME_HAS_SETTINGS
  nav->push(std::make_shared<SettingsScreen>(std::move(onLogout)));
#else
  (void)onLogout;
#endif
}

void HomeScreen::refresh() {
  const HomeLook look = state_->look();

  badgeLabel_.set_text(look.badge);
  if (badgeClass_ != look.badgeClass) {
    if (!badgeClass_.empty()) badge_.get_style_context()->remove_class(badgeClass_);
    badgeClass_ = look.badgeClass;
    badge_.get_style_context()->add_class(badgeClass_);
  }

  power_.setConnected(look.powerConnected);
  power_.setEnabled(look.powerEnabled);

  const bool loading = look.serverArea == HomeLook::ServerArea::loading;
  pickerHolder_.set_visible(look.serverArea == HomeLook::ServerArea::picker);
  spinner_.set_visible(loading);
  spinner_.property_active() = loading;
  offlineBox_.set_visible(look.serverArea == HomeLook::ServerArea::unavailable);
  if (look.serverArea == HomeLook::ServerArea::picker) rebuildPicker();

  noticeBox_.set_visible(look.notice.has_value());
  noticeLabel_.set_text(look.notice.value_or(""));
  errorLabel_.set_visible(look.error.has_value());
  errorLabel_.set_text(look.error.value_or(""));
  reportForTests();
}

// A new picker replaces the old one when its generation or its items change; otherwise the
// one shown only moves to the selected server.
void HomeScreen::rebuildPicker() {
  const HomeScreenState& s = *state_;
  const auto& list = s.pickerServers();
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  for (const auto& server : list) {
    ids.push_back(server.id());
    names.push_back(server.displayName());
  }
  settingPicker_ = true;
  if (!picker_ || pickerBuiltFor_ != s.pickerGeneration() || ids != pickerIds_ || names != pickerNames_) {
    if (picker_) pickerHolder_.remove(*picker_);
    picker_ = std::make_unique<Gtk::ComboBoxText>();
    picker_->set_name("server-picker");
    for (size_t i = 0; i < list.size(); ++i) picker_->append(std::to_string(ids[i]), names[i]);
    picker_->signal_changed().connect([this] {
      if (settingPicker_ || !picker_) return;
      const int index = picker_->get_active_row_number();
      const auto& shown = state_->pickerServers();
      std::optional<Server> picked;
      if (index >= 0 && static_cast<size_t>(index) < shown.size()) picked = shown[index];
      // Handled once the picker's own signal is over: the answer may replace the picker.
      std::weak_ptr<HomeScreenState> weak = state_;
      Glib::signal_idle().connect_once([weak, picked] {
        if (auto state = weak.lock()) spawn(state->_onServerPicked(picked));
      });
    });
    // GTK turns a wheel step over a combo box into a new selection: a user scrolling the
    // window would pick another server (or be asked to switch) without meaning to. The wheel
    // scrolls the screen instead; only a choice from the opened list counts.
    picker_->signal_scroll_event().connect(
        [this](GdkEventScroll* event) {
          gtk_widget_event(GTK_WIDGET(scroller_.gobj()), reinterpret_cast<GdkEvent*>(event));
          return true;
        },
        false);
    pickerHolder_.pack_start(*picker_, false, false);
    picker_->show();
    pickerBuiltFor_ = s.pickerGeneration();
    pickerIds_ = std::move(ids);
    pickerNames_ = std::move(names);
  }
  if (s.selected())
    picker_->set_active_id(std::to_string(s.selected()->id()));
  else
    picker_->set_active(-1);
  settingPicker_ = false;
}

void HomeScreen::reportForTests() {
  if (!report_.enabled()) return;
  const HomeScreenState& s = *state_;
  const HomeLook look = s.look();
  nlohmann::json line;
  line["version"] = *reportedVersion_;
  line["badge"] = look.badge;
  line["power_enabled"] = look.powerEnabled;
  line["power_presses"] = powerPresses_;
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& server : s.pickerServers()) servers.push_back(server.displayName());
  line["servers"] = servers;
  line["selected"] = s.selected() ? nlohmann::json(s.selected()->displayName()) : nlohmann::json(nullptr);
  line["loading"] = s.loading();
  line["notice"] = look.notice ? nlohmann::json(*look.notice) : nlohmann::json(nullptr);
  line["error"] = look.error ? nlohmann::json(*look.error) : nlohmann::json(nullptr);
  int x = 0, y = 0;
  if (auto* top = power_.get_toplevel(); top && power_.get_realized() &&
                                         power_.translate_coordinates(*top, power_.get_allocated_width() / 2,
                                                                      power_.get_allocated_height() / 2, x, y))
    line["power_center"] = {x, y};
  report_.write(line);
}

}  // namespace qm::app
