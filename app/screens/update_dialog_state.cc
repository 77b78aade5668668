/*
 * Turns the phase, progress and error text held in one object into the dialog's wording and
 * buttons, and moves that object along as the user clicks. A button reaches perform(), which
 * checks it against actions() for the present phase and then closes the dialog or spawns
 * _install() or _restart(). _install() awaits the download and then the installation, changing the
 * shared fields inside setState. Failures of either step end up in describe(), whose result
 * decides between the error phase and a silent end.
 */
#include "app/screens/update_dialog_state.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "platform/async/async.h"
#include "platform/http/http_client.h"

namespace qm::app {
namespace {

struct FailureText {
  bool cancelled = false;
  std::optional<std::string> text;  // none: the failure has no description
};

// Rethrows the stored exception to sort it by type. The order of the handlers matters: the
// specific types must come before std::exception, or one derived from it would be caught there
// first. Only an HttpError can set `cancelled`.
FailureText describe(const std::exception_ptr& failure) {
  FailureText result;
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    // The HTTP client's own description; a cancellation came from "Отмена" or disposal.
    result.cancelled = e.kind() == HttpError::Kind::Cancelled;
    // An empty description leaves `text` unset, so body() falls back to "неизвестная" instead of
    // ending after the colon.
    if (*e.what()) result.text = e.what();
  } catch (const MessageError& e) {
    result.text = e.text();
  } catch (const std::exception& e) {
    // Other failures read as message errors of their own text.
    result.text = MessageError(e.what()).text();
  } catch (...) {
  }
  return result;
}

}  // namespace

UpdateDialogState::UpdateDialogState(AppUpdate update, std::shared_ptr<UpdateService> service)
    : _update(std::move(update)), _service(std::move(service)) {}

std::string UpdateDialogState::title() { return "Доступно обновление"; }

std::string UpdateDialogState::body() const {
  switch (_phase) {
    case UpdatePhase::idle:
      return "Вышла версия " + _update.version + ". Установить?";
    case UpdatePhase::downloading:
      return "Скачиваем обновление…";
    case UpdatePhase::installing:
      return "Установка… Подтвердите в диалоге системы.";
    case UpdatePhase::done:
      return "Обновление установлено. Перезапустить приложение?";
    case UpdatePhase::error:
      return "Ошибка: " + _errorText.value_or("неизвестная");
  }
  return {};
}

// A download at fraction 0 counts as not yet reported; from the first positive fraction the bar
// shows a value.
bool UpdateDialogState::progressRunning() const {
  return _phase == UpdatePhase::installing || (_phase == UpdatePhase::downloading && _progress <= 0);
}

// Rounds to the nearest whole percent: a fraction of 0.426 gives "43%".
std::string UpdateDialogState::percentage() const { return std::to_string(std::lround(_progress * 100)) + "%"; }

// The closing or cancelling button must stay first in each non-empty list, because dismiss()
// performs the first entry.
std::vector<UpdateAction> UpdateDialogState::actions() const {
  using Kind = UpdateAction::Kind;
  auto action = [](std::string label, bool primary, Kind kind) {
    UpdateAction a;
    a.label = std::move(label);
    a.primary = primary;
    a.kind = kind;
    return a;
  };
  switch (_phase) {
    case UpdatePhase::idle:
      return {action("Позже", false, Kind::close), action("Установить", true, Kind::install)};
    case UpdatePhase::downloading:
      return {action("Отмена", false, Kind::cancel)};
    case UpdatePhase::installing:
      return {};
    case UpdatePhase::done:
      return {action("Позже", false, Kind::close), action("Перезапустить", true, Kind::restart)};
    case UpdatePhase::error:
      return {action("Закрыть", false, Kind::close), action("Повторить", false, Kind::install)};
  }
  return {};
}

void UpdateDialogState::perform(UpdateAction::Kind kind) {
  // Only the buttons of the present phase exist: a late click of an earlier one does nothing.
  const auto offered = actions();
  if (std::none_of(offered.begin(), offered.end(), [kind](const UpdateAction& a) { return a.kind == kind; }))
    return;
  switch (kind) {
    case UpdateAction::Kind::close:
      close();
      break;
    case UpdateAction::Kind::install:
      spawn(_install());
      break;
    case UpdateAction::Kind::cancel:
      // The token is cancelled while the dialog still exists; closing may lead to dispose(), which
      // cancels again without harm.
      if (_cancelToken) _cancelToken->cancel();
      close();
      break;
    case UpdateAction::Kind::restart:
      spawn(_restart());
      break;
  }
}

void UpdateDialogState::dismiss() {
  const auto offered = actions();
  if (!offered.empty()) perform(offered.front().kind);
}

void UpdateDialogState::close() {
  if (onClose) onClose();
}

void UpdateDialogState::dispose() {
  // A second cancellation of the same token changes nothing.
  if (_cancelToken) _cancelToken->cancel();
  // Cleared so that a later close() calls nothing in a view that may be gone.
  onClose = nullptr;
  ScreenState::dispose();
}

Task<void> UpdateDialogState::_install() {
  CancelToken token;
  // Kept in the member so that perform() and dispose() can cancel this run; a retry replaces the
  // token, since the old one may be spent.
  _cancelToken = token;
  // A retry after a failure at 0.6 starts again from "0%" with no old error text.
  setState([&] {
    _phase = UpdatePhase::downloading;
    _progress = 0;
    _errorText.reset();
  });

  std::exception_ptr failure;
  try {
    // Reports may still come from the download after the dialog went; they find nothing.
    std::weak_ptr<UpdateDialogState> weak = weak_from_this();
    std::function<void(double)> onProgress = [weak](double fraction) {
      if (auto state = weak.lock()) state->setState([&] { state->_progress = fraction; });
    };
    const std::string path = co_await _service->downloadUpdate(_update, token, onProgress);
    setState([&] { _phase = UpdatePhase::installing; });

    const InstallResult result = co_await _service->installUpdate(path);
    // A non-zero exit joins the thrown failures: code 126 with an empty message becomes "exit
    // 126", and the done phase is skipped.
    if (result.exitCode != 0)
      throw MessageError(result.message.empty() ? "exit " + std::to_string(result.exitCode) : result.message);
    setState([&] { _phase = UpdatePhase::done; });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  FailureText described = describe(failure);
  if (described.cancelled) co_return;  // "Отмена" has closed the dialog already
  setState([&] {
    _phase = UpdatePhase::error;
    _errorText = std::move(described.text);
  });
}

Task<void> UpdateDialogState::_restart() {
  // The done phase keeps offering its button while a restart is pending, so a second click ends
  // here; the flag is lowered afterwards to allow another try.
  if (_restarting) co_return;
  _restarting = true;
  try {
    co_await _service->restartApp();
  } catch (...) {
    // A failed restart changes nothing visible: the dialog stays in "done".
  }
  _restarting = false;
}

}  // namespace qm::app
