/*
 * Builds the sign-in form and ties it to a LoginScreenState, which does the work. Edits and
 * presses go from the widgets to the state, and the state's onChanged brings them back through
 * refresh(). A successful sign-in ends in onSignedIn, which swaps this screen for the home screen.
 */
#include "app/screens/login_screen.h"

#include "app/screens/home_screen.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/http/http_client.h"
#include "platform/process/process.h"
#include "platform/ui/navigator.h"

namespace qm::app {

LoginScreen::LoginScreen(std::shared_ptr<ApiService> api)
    : _state(std::make_shared<LoginScreenState>(api ? std::move(api) : std::make_shared<ApiService>())) {
  _scroller.set_name("login");
  _scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller.get_style_context()->add_class("qm-screen");

  _column.set_size_request(332, -1);
  _column.set_halign(Gtk::ALIGN_CENTER);
  _column.set_valign(Gtk::ALIGN_CENTER);
  _column.set_margin_top(32);
  _column.set_margin_bottom(32);
  _column.set_margin_start(24);
  _column.set_margin_end(24);

  _title.get_style_context()->add_class("qm-heading");
  _subtitle.get_style_context()->add_class("qm-subtitle");
  _subtitle.set_margin_bottom(10);
  _errorLabel.set_name("login-error");
  _errorLabel.set_line_wrap(true);
  _errorLabel.set_xalign(0);
  _errorLabel.set_max_width_chars(34);
  _errorBox.get_style_context()->add_class("qm-error-box");
  _errorBox.pack_start(_errorLabel, true, true);
  _login.entry().set_name("login-field");
  _password.entry().set_name("password-field");
  _remember.set_name("remember-me");
  // Agrees with the state's initial value. The toggled handler is not connected yet, so this sets
  // nothing off.
  _remember.set_active(true);
  _remember.set_halign(Gtk::ALIGN_START);  // its focus ring goes round the box and its text only
  _submit.set_name("sign-in");
  _submit.set_margin_top(4);
  _links.set_margin_top(8);

  _column.pack_start(_title, false, false);
  _column.pack_start(_subtitle, false, false);
  _column.pack_start(_errorBox, false, false);
  _column.pack_start(_login, false, false);
  _column.pack_start(_password, false, false);
  _column.pack_start(_remember, false, false);
  _column.pack_start(_submit, false, false);
  _column.pack_start(_links, false, false);

  // At most 340 pixels wide, centred; the window's width beyond that stays empty.
  auto* clamp = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  clamp->set_center_widget(_column);
  _scroller.add(*clamp);
  scrollToFocus(_scroller, *clamp);

  // A plain assignment, without setState, so typing causes no refresh; the sign-in reads these
  // copies and not the entries.
  _login.entry().signal_changed().connect([this] { _state->loginText = _login.text(); });
  _password.entry().signal_changed().connect([this] { _state->passwordText = _password.text(); });
  _login.entry().signal_activate().connect([this] { _state->submit(); });
  _password.entry().signal_activate().connect([this] { _state->submit(); });
  _remember.signal_toggled().connect([this] {
    // refresh() also moves the checkbox, which emits toggled again. The comparison ends that loop:
    // only a position that differs from the state's is passed on.
    if (_remember.get_active() != _state->rememberMe()) _state->setRememberMe(_remember.get_active());
  });
  _submit.signal_clicked().connect([this] { _state->submit(); });

  _state->onChanged = [this] { refresh(); };
  _state->onSignedIn = [] {
    // The home screen takes the login screen's place and does not connect on its own.
    if (auto* nav = Navigator::current()) nav->replace(std::make_shared<HomeScreen>(false));
  };
  _scroller.show_all();
  // After show_all(), which makes the child widgets visible, so that the state has the last word
  // on what is shown.
  refresh();
}

// Login and password are not written back here: what the user typed stays in the fields after a
// failed sign-in.
void LoginScreen::refresh() {
  const auto& s = *_state;
  _errorLabel.setMessage(s.error());
  _remember.set_active(s.rememberMe());
  _submit.setBusy(s.loading());
}

}  // namespace qm::app
