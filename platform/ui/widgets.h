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
  Gtk::Entry& entry() { return _entry; }
  std::string text() const { return _entry.get_text(); }
  void setText(const std::string& t) { _entry.set_text(t); }

 private:
  Gtk::Label _label;
  Gtk::Entry _entry;
};

// A filled button that shows a small white spinner instead of its label while busy.
class BusyButton : public Gtk::Button {
 public:
  explicit BusyButton(const std::string& label);
  void setBusy(bool busy);
  bool busy() const { return _busy; }
  std::string labelText() const { return _label.get_text(); }

 private:
  Gtk::Stack _stack;
  Gtk::Label _label;
  Gtk::Spinner _spinner;
  bool _busy = false;
};

// A switch with a title and a subtitle. `onToggled` runs only for the user's changes, never
// for `setActive`.
class SwitchRow : public Gtk::Box {
 public:
  SwitchRow(const std::string& title, const std::string& subtitle);
  void setActive(bool on);
  bool active() const { return _switch.get_active(); }
  Gtk::Switch& control() { return _switch; }
  std::function<void(bool)> onToggled;

 private:
  Gtk::Box _texts{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label _title;
  Gtk::Label _subtitle;
  Gtk::Switch _switch;
  bool _updating = false;
};

// A thin horizontal divider.
Gtk::Widget* makeDivider();

// Runs a modal dialog and gives its response id; closing it any other way (Escape, the
// window's close button and, with `clickOutsideCloses`, a click on the window behind it)
// gives Gtk::RESPONSE_DELETE_EVENT. The dialog is hidden afterwards.
Task<int> runDialog(Gtk::Dialog& dialog, bool clickOutsideCloses = false);

}  // namespace qm
