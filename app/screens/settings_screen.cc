/*
 * Lays out the settings page and connects it to a SettingsScreenState: password change, autostart
 * and kill switches, bypass apps, logout and version. Input goes to the state, and refresh()
 * copies the state back into the widgets, both on onChanged and straight after a switch is moved.
 * The state therefore decides each switch's position, and a widget that disagrees is put back.
 * Logout is a callback given by the screen's creator, and going back is left to the navigator.
 */
#include "app/screens/settings_screen.h"

#include "app/services/autostart_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/info/package_info.h"
#include "platform/ui/icons.h"
#include "platform/ui/navigator.h"
#include "platform/ui/transient_message.h"

namespace qm::app {

// When bypassDeps brings no showMessage, the bypass section gets the one from deps, while its
// unavailableReason and launch are kept. That is why deps is copied into the state and not moved:
// its showMessage is still needed here.
SettingsScreen::SettingsScreen(std::function<Task<void>()> onLogout, SettingsDependencies deps,
                               BypassAppsDependencies bypassDeps)
    : _onLogout(std::move(onLogout)),
      _state(std::make_shared<SettingsScreenState>(deps)),
      _bypassApps(bypassDeps.showMessage ? std::move(bypassDeps)
                                         : BypassAppsDependencies{bypassDeps.unavailableReason, bypassDeps.launch,
                                                                  deps.showMessage}) {
  _root.set_name("settings");
  _root.get_style_context()->add_class("qm-screen");

  // Top bar: back arrow and title.
  _topBar.get_style_context()->add_class("qm-topbar");
  _back.set_name("settings-back");
  makeIconButton(_back, icons::kBack, "Назад");
  _back.set_valign(Gtk::ALIGN_CENTER);
  _title.get_style_context()->add_class("qm-title");
  _title.set_xalign(0);
  _topBar.pack_start(_back, false, false);
  _topBar.pack_start(_title, true, true);
  _root.pack_start(_topBar, false, false);

  _scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // The scroller takes the height left under the top bar, so the back arrow stays in place while
  // the column scrolls.
  _scroller.set_vexpand(true);
  _scroller.get_style_context()->add_class("qm-screen");
  _root.pack_start(_scroller, true, true);

  _column.set_margin_top(20);
  _column.set_margin_bottom(24);
  _column.set_margin_start(20);
  _column.set_margin_end(20);

  _passwordTitle.set_xalign(0);
  _passwordTitle.get_style_context()->add_class("qm-section-title");
  // Both messages are set up alike and differ only in name and colour class.
  for (Gtk::Label* line : {&_errorLabel, &_successLabel}) {
    line->set_xalign(0);
    line->set_line_wrap(true);
  }
  _errorLabel.set_name("settings-error");
  _errorLabel.get_style_context()->add_class("qm-red");
  _successLabel.set_name("settings-success");
  _successLabel.get_style_context()->add_class("qm-green");
  _current.entry().set_name("current-password");
  _new.entry().set_name("new-password");
  _repeat.entry().set_name("repeat-password");
  _save.set_name("settings-save");
  _save.set_margin_top(4);
  _loginSwitch.set_name("login-autostart");
  _bootSwitch.set_margin_top(6);
  _bootSwitch.set_name("boot-autostart");
  _killSwitch.set_margin_top(6);
  _killSwitch.set_name("kill-switch");
  _logout.set_name("settings-logout");
  _logout.get_style_context()->add_class("qm-danger-outline");
  _productName.set_xalign(0);
  _productName.get_style_context()->add_class("qm-product-name");
  _versionLabel.set_name("settings-version");
  _versionLabel.set_xalign(0);
  _versionLabel.get_style_context()->add_class("qm-grey");
  _description.set_xalign(0);
  _description.set_line_wrap(true);
  _description.get_style_context()->add_class("qm-small");
  _description.get_style_context()->add_class("qm-grey");

  _column.pack_start(_passwordTitle, false, false);
  _column.pack_start(_errorLabel, false, false);
  _column.pack_start(_successLabel, false, false);
  _column.pack_start(_current, false, false);
  _column.pack_start(_new, false, false);
  _column.pack_start(_repeat, false, false);
  _column.pack_start(_save, false, false);
  _column.pack_start(*makeDivider(), false, false, 4);
  _column.pack_start(_loginSwitch, false, false);
  _column.pack_start(_bootSwitch, false, false);
  _column.pack_start(_killSwitch, false, false);
  _column.pack_start(*makeDivider(), false, false, 4);
  _column.pack_start(_bypassApps, false, false);
  _column.pack_start(*makeDivider(), false, false, 4);
  _column.pack_start(_logout, false, false);
  _column.pack_start(*makeDivider(), false, false, 4);
  auto* about = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  about->pack_start(_productName, false, false);
  about->pack_start(_versionLabel, false, false);
  about->pack_start(_description, false, false);
  _column.pack_start(*about, false, false);
  _scroller.add(_column);
  scrollToFocus(_scroller, _column);

  // Enter in the password fields does nothing on purpose: only the button saves.
  _current.entry().signal_changed().connect([this] { _state->currentText = _current.text(); });
  // As on the other two password fields, the text is stored without a refresh; refresh() later
  // compares against this copy.
  _new.entry().signal_changed().connect([this] { _state->newText = _new.text(); });
  _repeat.entry().signal_changed().connect([this] { _state->repeatText = _repeat.text(); });
  _save.signal_clicked().connect([this] { _state->changePassword(); });
  // GTK may deliver the notification of a position set by refresh() only after the handler
  // that caused it has returned, so it reaches onToggled: a position equal to the state's is
  // no change of the user's.
  _loginSwitch.onToggled = [this](bool on) {
    // With the state off, a user's press gives on = true, which differs, so toggleAutostart(true)
    // runs. A late notification of that same position then finds the state already on and starts
    // nothing, provided the state took the change.
    if (on != _state->loginSwitchOn()) _state->toggleAutostart(on);
    refresh();
  };
  _bootSwitch.onToggled = [this](bool on) {
    if (on != _state->systemBootEnabled()) _state->toggleSystemBoot(on);
    refresh();  // a change refused by the state puts the switch back
  };
  _killSwitch.onToggled = [this](bool on) {
    // Same comparison as above; the refresh after it shows the state's answer, whether or not the
    // change was taken.
    if (on != _state->killSwitchOn()) _state->toggleKillSwitch(on);
    refresh();
  };
  _logout.signal_clicked().connect([this] {
    auto logout = _onLogout;  // the logout may take this screen away
    // Started through the state, so the click handler returns at once. With no callback given, the
    // press does nothing.
    if (logout) _state->spawn(logout());
  });
  // Captures nothing, so the handler does not depend on this screen while pop() takes it off;
  // without a current navigator the press is ignored.
  _back.signal_clicked().connect([] {
    if (auto* nav = Navigator::current()) nav->pop();
  });

  _state->onChanged = [this] { refresh(); };
  // Must come before refresh(): show_all() would make the version label visible again after
  // refresh() had hidden it for an empty version.
  _root.show_all();
  refresh();
}

// Safe to call repeatedly: it only reads the state, and the notifications its switch changes cause
// are filtered by the comparisons in the onToggled handlers.
void SettingsScreen::refresh() {
  const auto& s = *_state;
  _errorLabel.setMessage(s.error());
  _successLabel.setMessage(s.success());
  // While the user types, field and state already match and the entry is left alone. A write
  // happens only when the state's text was changed from elsewhere; for example, an emptied
  // currentText empties the field.
  if (_current.text() != s.currentText) _current.setText(s.currentText);
  if (_new.text() != s.newText) _new.setText(s.newText);
  if (_repeat.text() != s.repeatText) _repeat.setText(s.repeatText);
  _save.setBusy(s.saving());
  _loginSwitch.setActive(s.loginSwitchOn());
  _loginSwitch.control().set_sensitive(s.loginSwitchSensitive());
  _bootSwitch.setActive(s.systemBootEnabled());
  _bootSwitch.control().set_sensitive(s.bootSwitchSensitive());
  _killSwitch.setActive(s.killSwitchOn());
  // The switch cannot be moved while the state reports its value as loading.
  _killSwitch.control().set_sensitive(!s.killSwitchLoading());
  // An empty version hides the whole line instead of leaving the bare word; "1.2" would read
  // "Версия 1.2".
  _versionLabel.set_visible(!s.version().empty());
  _versionLabel.set_text(s.version().empty() ? std::string() : "Версия " + s.version());
}

}  // namespace qm::app
