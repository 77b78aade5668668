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
  Gtk::Widget& widget() override { return _scroller; }
  void dispose() override { _state->dispose(); }
  void focusInitial() override { _login.entry().grab_focus(); }
  const std::shared_ptr<LoginScreenState>& state() const { return _state; }

 private:
  void refresh();

  std::shared_ptr<LoginScreenState> _state;
  Gtk::ScrolledWindow _scroller;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 14};
  Gtk::Label _title{"Quenmarrow"};
  Gtk::Label _subtitle{"Войдите в аккаунт"};
  Gtk::Box _errorBox;
  MessageLabel _errorLabel{&_errorBox};
  LabeledField _login{"Логин", false};
  LabeledField _password{"Пароль", true};
  Gtk::CheckButton _remember{"Запомнить меня"};
  BusyButton _submit{"Войти"};
  AuthWebLinks _links;
};

}  // namespace qm::app
