// The update dialog's state: what it shows and offers in each phase, and the download and
// installation it runs in front of the user. No widgets here; the view applies it.
//
//   idle ──Установить──▶ downloading ──file──▶ installing ──exit 0──▶ done ──Перезапустить──▶ (process ends)
//                          │    ▲                  │
//                   Отмена │    │ Повторить        │ any failure but a cancellation
//                 (closes) ▼    │                  ▼
//                               └──────────────── error
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/update_service.h"
#include "platform/async/cancel_token.h"
#include "platform/async/task.h"
#include "platform/ui/screen_state.h"

namespace qm::app {

enum class UpdatePhase { idle, downloading, installing, done, error };

// One button of the present phase.
struct UpdateAction {
  enum class Kind { close, install, cancel, restart };
  std::string label;
  bool primary = false;
  Kind kind = Kind::close;
};

class UpdateDialogState : public ScreenState, public std::enable_shared_from_this<UpdateDialogState> {
 public:
  explicit UpdateDialogState(AppUpdate update,
                             std::shared_ptr<UpdateService> service = std::make_shared<UpdateService>());

  const AppUpdate& update() const { return _update; }
  UpdatePhase phase() const { return _phase; }
  double progress() const { return _progress; }
  const std::optional<std::string>& errorText() const { return _errorText; }
  const std::optional<CancelToken>& cancelToken() const { return _cancelToken; }

  // What the dialog shows.
  static std::string title();
  std::string body() const;
  bool bodyIsError() const { return _phase == UpdatePhase::error; }
  bool showsProgress() const { return _phase == UpdatePhase::downloading || _phase == UpdatePhase::installing; }
  // A bar without a value: while installing, and while downloading until the first report.
  bool progressRunning() const;
  // Shown below the bar while downloading: "0%" until the first report.
  bool showsPercentage() const { return _phase == UpdatePhase::downloading; }
  std::string percentage() const;
  // Left to right; none while installing, so nothing can close the dialog then.
  std::vector<UpdateAction> actions() const;

  // What the dialog does.
  void perform(UpdateAction::Kind kind);
  // Escape: the phase's closing button ("Позже", "Отмена", "Закрыть"); nothing while installing.
  void dismiss();
  // Runs the download and the installation and moves the phase along; the dialog's own work,
  // which ends when it is disposed.
  Task<void> _install();

  // The view closes the dialog when asked; disposal follows.
  std::function<void()> onClose;
  // Ends the state's life and cancels a running download.
  void dispose() override;

 private:
  Task<void> _restart();
  void close();

  AppUpdate _update;
  std::shared_ptr<UpdateService> _service;
  UpdatePhase _phase = UpdatePhase::idle;
  double _progress = 0;
  std::optional<std::string> _errorText;
  std::optional<CancelToken> _cancelToken;
  bool _restarting = false;
};

}  // namespace qm::app
