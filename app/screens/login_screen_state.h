// Sign-in, its state: the fields, the request and its failure. No GTK here; the view
// (login_screen.h) reflects it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/task.h"
#include "platform/ui/screen_state.h"

namespace qm {
class ApiService;
}

namespace qm::app {

class LoginScreenState : public ScreenState {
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
  // Starts a sign-in; nobody waits for it, and it ends with the screen.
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

}  // namespace qm::app
