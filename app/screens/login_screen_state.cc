/*
 * Runs a sign-in from the typed text to its result: a failure becomes a message in error(), a
 * success calls onSignedIn.
 */
#include "app/screens/login_screen_state.h"

#include "base/text.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/http/http_client.h"
#include "platform/process/process.h"

namespace qm::app {

LoginScreenState::LoginScreenState(std::shared_ptr<ApiService> api) : _api(std::move(api)) {}

void LoginScreenState::setRememberMe(std::optional<bool> value) {
  setState([&] { _rememberMe = value.value_or(true); });
}

void LoginScreenState::submit() { spawn(_submit()); }

Task<void> LoginScreenState::_submit() {
  // Both values are copied before the wait, so edits made meanwhile do not touch the request. Only
  // the login is trimmed; the password goes as typed.
  const std::string login(text::trimmed(loginText));
  const std::string password = passwordText;
  if (login.empty() || password.empty()) {
    setState([&] { _error = "Введите логин и пароль"; });
    co_return;
  }
  setState([&] {
    _loading = true;
    _error.reset();
  });
  // Stays empty on success, so the one check below tells the outcomes apart.
  std::optional<std::string> failure;
  try {
    co_await _api->login(login, password, _rememberMe);
  } catch (const HttpError& e) {
    failure = e.kind() == HttpError::Kind::BadResponse ? std::string("Неверный логин или пароль")
                                                       : "Ошибка сети: " + std::string(e.what());
  } catch (...) {
    failure = "Неверный логин или пароль";
  }
  // Loading is cleared on failure only; after a success it stays on while the screen is replaced.
  if (failure) {
    setState([&] {
      _error = failure;
      _loading = false;
    });
    co_return;
  }
  // Takes this screen away: the task ends here, at its last step.
  if (onSignedIn) onSignedIn();
}

}  // namespace qm::app
