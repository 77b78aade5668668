// Sign-in: login, password, "remember me", and the links to the web portal.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/auth_web_links.h"
#include "platform/async/task.h"
#include "platform/ui/screen.h"
#include "platform/ui/widgets.h"

namespace qm {
class ApiService;
}

namespace qm::app {

class LoginScreenState : public ScreenState, public std::enable_shared_from_this<LoginScreenState> {
 public:
  explicit LoginScreenState(std::shared_ptr<ApiService> api);

  // Field contents, kept in step with the view's fields.
  std::string loginText;
  std::string passwordText;
  bool loading() const { return _loading; }
  bool rememberMe() const { return _rememberMe; }
  const std::optional<std::string>& error() const { return _error; }

  // A change of the checkbox; no value counts as on.
  void setRememberMe(std::optional<bool> value);
  // Starts a sign-in; nobody waits for it.
  void submit();
  Task<void> _submit();

  // Called after a successful sign-in while the screen is still shown.
  std::function<void()> onSignedIn;

 private:
  std::shared_ptr<ApiService> _api;
  bool _loading = false;
  bool _rememberMe = true;
  std::optional<std::string> _error;
};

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
