// Small UI pieces shared by the screens.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/async/task.h"
#include "platform/ui/icons.h"

namespace qm {

// A single-line text field with its label above it; obscured fields show "•" per character.
// The label names the field for a screen reader.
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
// for `setActive`. A screen reader speaks the switch by its title and describes it by its
// subtitle (GTK would call every switch "Switch").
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

// A line of text shown only while there is one: an error, a success, a status. A screen reader
// speaks it when it appears and whenever its text changes (its role is "notification").
class MessageLabel : public Gtk::Label {
 public:
  // `frame`, when given, is shown and hidden with the message (a box drawn around the text).
  explicit MessageLabel(Gtk::Widget* frame = nullptr);
  void setMessage(const std::optional<std::string>& text);

 private:
  Gtk::Widget* _frame;
};

// An amber-framed notice with an icon (information unless named) and a wrapping text, shown
// only while it has a text, and spoken when it appears or changes.
class NoticeBox : public Gtk::Box {
 public:
  explicit NoticeBox(const char* iconName = icons::kInformation);
  void setNotice(const std::optional<std::string>& text) { _text.setMessage(text); }
  Gtk::Label& textLabel() { return _text; }

 private:
  Gtk::Image _icon;
  MessageLabel _text{this};
};

// A button that shows only an icon (one of platform/ui/icons.h): `label` is its tooltip and what
// a screen reader calls it.
void makeIconButton(Gtk::Button& button, const char* iconName, const std::string& label);

// Keeps the focused control of `content` in view: Tab into a part scrolled away scrolls it in.
// `content` is the scroller's child (or the box inside the viewport that holds the controls).
void scrollToFocus(Gtk::ScrolledWindow& scroller, Gtk::Container& content);

// The focus widget of `w`'s window is `w` or inside it (whether or not the window is active).
bool holdsFocus(Gtk::Widget& w);

// A thin horizontal divider.
Gtk::Widget* makeDivider();

// Runs a modal dialog and gives its response id; closing it any other way (Escape, the
// window's close button and, with `clickOutsideCloses`, a click on the window behind it)
// gives Gtk::RESPONSE_DELETE_EVENT. The dialog is hidden afterwards.
Task<int> runDialog(Gtk::Dialog& dialog, bool clickOutsideCloses = false);

}  // namespace qm
