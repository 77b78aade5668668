// Small UI pieces shared by the screens.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "platform/async/task.h"

namespace qm {

// A single-line text field with its label above it; obscured fields show "•" per character.
class LabeledField : public Gtk::Box {
 public:
  LabeledField(const std::string& label, bool obscured);
  Gtk::Entry& entry() { return entry_; }
  std::string text() const { return entry_.get_text(); }
  void setText(const std::string& t) { entry_.set_text(t); }

 private:
  Gtk::Label label_;
  Gtk::Entry entry_;
};

// A filled button that shows a small white spinner instead of its label while busy.
class BusyButton : public Gtk::Button {
 public:
  explicit BusyButton(const std::string& label);
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  std::string labelText() const { return label_.get_text(); }

 private:
  Gtk::Stack stack_;
  Gtk::Label label_;
  Gtk::Spinner spinner_;
  bool busy_ = false;
};

// A switch with a title and a subtitle. `onToggled` runs only for the user's changes, never
// for `setActive`.
class SwitchRow : public Gtk::Box {
 public:
  SwitchRow(const std::string& title, const std::string& subtitle);
  void setActive(bool on);
  bool active() const { return switch_.get_active(); }
  Gtk::Switch& control() { return switch_; }
  std::function<void(bool)> onToggled;

 private:
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  Gtk::Switch switch_;
  bool updating_ = false;
};

// A thin horizontal divider.
Gtk::Widget* makeDivider();

// Runs a modal dialog and gives its response id; closing it any other way (Escape, the
// window's close button and, with `clickOutsideCloses`, a click on the window behind it)
// gives Gtk::RESPONSE_DELETE_EVENT. The dialog is hidden afterwards.
Task<int> runDialog(Gtk::Dialog& dialog, bool clickOutsideCloses = false);

}  // namespace qm
