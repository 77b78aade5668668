#include "app/screens/settings_screen.h"

#include "app/services/autostart_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/info/package_info.h"
#include "platform/ui/navigator.h"
#include "platform/ui/transient_message.h"

namespace qm::app {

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
