// The update dialog's widgets: built once, refreshed from UpdateDialogState after every change.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/screens/update_dialog_state.h"
#include "app/test_report.h"
#include "platform/async/async.h"
#include "platform/ui/widgets.h"

namespace qm::app {

class UpdateDialog : public Gtk::Window {
 public:
  // Modal over `parent` (none: on its own).
  UpdateDialog(std::shared_ptr<UpdateDialogState> state, Gtk::Window* parent);
  // Disposing the state cancels a running download.
  ~UpdateDialog() override;

  // Completes once the dialog was closed through its state.
  Task<void> closed();
  const std::shared_ptr<UpdateDialogState>& state() const { return _state; }

 protected:
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_delete_event(GdkEventAny* event) override;

 private:
  struct ActionButton {
    std::unique_ptr<Gtk::Button> button;
    UpdateAction::Kind kind;
  };
  Gtk::Button& buttonFor(const UpdateAction& action);
  void refresh();
  // The title, body style, progress area and buttons of a phase just entered.
  void showPhase();
  void setPulsing(bool on);
  void reportForTests();

  std::shared_ptr<UpdateDialogState> _state;
  AsyncEvent _closed;
  Gtk::Box _titleBar;
  Gtk::Box _root{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label _title;
  MessageLabel _body;
  Gtk::Box _progressBox{Gtk::ORIENTATION_VERTICAL};
  Gtk::ProgressBar _bar;
  Gtk::Label _percent;
  Gtk::Box _actionsBox{Gtk::ORIENTATION_HORIZONTAL};
  std::vector<ActionButton> _buttons;
  sigc::connection _pulse;
  std::optional<UpdatePhase> _shownPhase;
  TestReport _report;
};

// Shows the dialog of `state` modally over the main window; completes when it closes.
Task<void> showUpdateDialog(std::shared_ptr<UpdateDialogState> state);

}  // namespace qm::app
