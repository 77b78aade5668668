// Sign-in, its view: login, password, "remember me", and the links to the web portal.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/screens/login_screen_state.h"
#include "app/widgets/auth_web_links.h"
#include "platform/ui/screen.h"
#include "platform/ui/widgets.h"

namespace qm::app {

class LoginScreen : public Screen {
 public:
  // `api` may be given by tests; by default the screen makes its own.
  explicit LoginScreen(std::shared_ptr<ApiService> api = nullptr);
  Gtk::Widget& widget() override { return scroller_; }
  void dispose() override { state_->dispose(); }
  void focusInitial() override { login_.entry().grab_focus(); }
  const std::shared_ptr<LoginScreenState>& state() const { return state_; }

 private:
  void refresh();

  std::shared_ptr<LoginScreenState> state_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 14};
  Gtk::Label title_{"Quenmarrow"};
  Gtk::Label subtitle_{"Войдите в аккаунт"};
  Gtk::Box errorBox_;
  Gtk::Label errorLabel_;
  LabeledField login_{"Логин", false};
  LabeledField password_{"Пароль", true};
  Gtk::CheckButton remember_{"Запомнить меня"};
  BusyButton submit_{"Войти"};
  AuthWebLinks links_;
};

}  // namespace qm::app
