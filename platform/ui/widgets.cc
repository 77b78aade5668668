#include "platform/ui/widgets.h"

#include "platform/async/async_event.h"

namespace qm {

LabeledField::LabeledField(const std::string& label, bool obscured)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), _label(label) {
  _label.set_xalign(0);
  _label.get_style_context()->add_class("qm-field-label");
  _entry.get_style_context()->add_class("qm-entry");
  _entry.set_hexpand(true);
  if (obscured) {
    _entry.set_visibility(false);
    _entry.set_invisible_char(U'\u2022');
    _entry.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  }
  pack_start(_label, false, false);
  pack_start(_entry, false, false);
  show_all();
}

BusyButton::BusyButton(const std::string& label) : _label(label) {
  get_style_context()->add_class("qm-primary");
  _spinner.set_size_request(18, 18);
  _stack.add(_label, "label");
  _stack.add(_spinner, "spinner");
  _stack.set_visible_child("label");
  add(_stack);
  show_all();
}

void BusyButton::setBusy(bool busy) {
  _busy = busy;
  set_sensitive(!busy);
  if (busy) {
    _spinner.start();
    _stack.set_visible_child("spinner");
  } else {
    _spinner.stop();
    _stack.set_visible_child("label");
  }
}

SwitchRow::SwitchRow(const std::string& title, const std::string& subtitle)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), _title(title), _subtitle(subtitle) {
  _title.set_xalign(0);
  _title.set_line_wrap(true);
  _title.get_style_context()->add_class("qm-switch-title");
  _subtitle.set_xalign(0);
  _subtitle.set_line_wrap(true);
  _subtitle.set_max_width_chars(30);
  _subtitle.get_style_context()->add_class("qm-switch-subtitle");
  _texts.set_spacing(2);
  _texts.pack_start(_title, false, false);
  _texts.pack_start(_subtitle, false, false);
  pack_start(_texts, true, true);
  _switch.set_valign(Gtk::ALIGN_CENTER);
  pack_end(_switch, false, false);
  _switch.property_active().signal_changed().connect([this] {
    if (!_updating && onToggled) onToggled(_switch.get_active());
  });
  show_all();
}

void SwitchRow::setActive(bool on) {
  if (_switch.get_active() == on) return;
  _updating = true;
  _switch.set_active(on);
  _updating = false;
}

Gtk::Widget* makeDivider() {
  auto* sep = Gtk::make_managed<Gtk::Box>();
  sep->get_style_context()->add_class("qm-divider");
  sep->set_size_request(-1, 1);
  sep->show();
  return sep;
}

Task<int> runDialog(Gtk::Dialog& dialog, bool clickOutsideCloses) {
  // The first response counts. It is taken on the next turn of the loop, never inside the
  // dialog's "response" emission: the caller may destroy the dialog as soon as this returns.
  struct Answer {
    AsyncEvent given;
    int id = Gtk::RESPONSE_NONE;
  };
  auto answer = std::make_shared<Answer>();
  auto conn = dialog.signal_response().connect([answer](int id) {
    if (answer->given.isSet()) return;
    answer->id = id;
    answer->given.set();
  });
  // While a modal dialog holds the grab, GTK hands it the presses meant for the other windows
  // of the application; a press on a window that is not the dialog's own is a click outside.
  sigc::connection outside;
  if (clickOutsideCloses)
    outside = dialog.signal_button_press_event().connect(
        [&dialog](GdkEventButton* event) {
          GdkWindow* own = dialog.get_window() ? dialog.get_window()->gobj() : nullptr;
          if (!own || !event->window || gdk_window_get_toplevel(event->window) == own) return false;
          dialog.response(Gtk::RESPONSE_DELETE_EVENT);
          return true;
        },
        false);
  dialog.set_modal(true);
  dialog.show();
  co_await answer->given;
  conn.disconnect();
  outside.disconnect();
  dialog.hide();
  co_return answer->id;
}

}  // namespace qm
