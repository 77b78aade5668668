#include "app/screens/login_screen.h"

#include "app/screens/home_screen.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/http/http_client.h"
#include "platform/process/process.h"
#include "platform/ui/navigator.h"

namespace qm::app {

LoginScreen::LoginScreen(std::shared_ptr<ApiService> api)
    : state_(std::make_shared<LoginScreenState>(api ? std::move(api) : std::make_shared<ApiService>())) {
  scroller_.set_name("login");
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.get_style_context()->add_class("qm-screen");

  column_.set_size_request(332, -1);
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.set_margin_top(32);
  column_.set_margin_bottom(32);
  column_.set_margin_start(24);
  column_.set_margin_end(24);

  title_.get_style_context()->add_class("qm-heading");
  subtitle_.get_style_context()->add_class("qm-subtitle");
  subtitle_.set_margin_bottom(10);
  errorLabel_.set_name("login-error");
  errorLabel_.set_line_wrap(true);
  errorLabel_.set_xalign(0);
  errorLabel_.set_max_width_chars(34);
  errorBox_.get_style_context()->add_class("qm-error-box");
  errorBox_.pack_start(errorLabel_, true, true);
  login_.entry().set_name("login-field");
  password_.entry().set_name("password-field");
  remember_.set_name("remember-me");
  remember_.set_active(true);
  submit_.set_name("sign-in");
  submit_.set_margin_top(4);
  links_.set_margin_top(8);

  column_.pack_start(title_, false, false);
  column_.pack_start(subtitle_, false, false);
  column_.pack_start(errorBox_, false, false);
  column_.pack_start(login_, false, false);
  column_.pack_start(password_, false, false);
  column_.pack_start(remember_, false, false);
  column_.pack_start(submit_, false, false);
  column_.pack_start(links_, false, false);

  // At most 340 pixels wide, centred; the window's width beyond that stays empty.
  auto* clamp = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  clamp->set_center_widget(column_);
  scroller_.add(*clamp);

  login_.entry().signal_changed().connect([this] { state_->loginText = login_.text(); });
  password_.entry().signal_changed().connect([this] { state_->passwordText = password_.text(); });
  login_.entry().signal_activate().connect([this] { state_->submit(); });
  password_.entry().signal_activate().connect([this] { state_->submit(); });
  remember_.signal_toggled().connect([this] {
    if (remember_.get_active() != state_->rememberMe()) state_->setRememberMe(remember_.get_active());
  });
  submit_.signal_clicked().connect([this] { state_->submit(); });

  state_->onChanged = [this] { refresh(); };
  state_->onSignedIn = [] {
    // The home screen takes the login screen's place and does not connect on its own.
    if (auto* nav = Navigator::current()) nav->replace(std::make_shared<HomeScreen>(false));
  };
  scroller_.show_all();
  refresh();
}

void LoginScreen::refresh() {
  const auto& s = *state_;
  errorBox_.set_visible(s.error().has_value());
  errorLabel_.set_text(s.error().value_or(""));
  remember_.set_active(s.rememberMe());
  submit_.setBusy(s.loading());
}

}  // namespace qm::app
