#include "platform/ui/widgets.h"

#include "platform/async/async_event.h"

namespace qm {

LabeledField::LabeledField(const std::string& label, bool obscured)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), label_(label) {
  label_.set_xalign(0);
  label_.get_style_context()->add_class("qm-field-label");
  entry_.get_style_context()->add_class("qm-entry");
  entry_.set_hexpand(true);
  if (obscured) {
    entry_.set_visibility(false);
    entry_.set_invisible_char(U'\u2022');
    entry_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  }
  pack_start(label_, false, false);
  pack_start(entry_, false, false);
  show_all();
}

BusyButton::BusyButton(const std::string& label) : label_(label) {
  get_style_context()->add_class("qm-primary");
  spinner_.set_size_request(18, 18);
  stack_.add(label_, "label");
  stack_.add(spinner_, "spinner");
  stack_.set_visible_child("label");
  add(stack_);
  show_all();
}

void BusyButton::setBusy(bool busy) {
  busy_ = busy;
  set_sensitive(!busy);
  if (busy) {
    spinner_.start();
    stack_.set_visible_child("spinner");
  } else {
    spinner_.stop();
    stack_.set_visible_child("label");
  }
}

SwitchRow::SwitchRow(const std::string& title, const std::string& subtitle)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), title_(title), subtitle_(subtitle) {
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  title_.get_style_context()->add_class("qm-switch-title");
  subtitle_.set_xalign(0);
  subtitle_.set_line_wrap(true);
  subtitle_.set_max_width_chars(30);
  subtitle_.get_style_context()->add_class("qm-switch-subtitle");
  texts_.set_spacing(2);
  texts_.pack_start(title_, false, false);
  texts_.pack_start(subtitle_, false, false);
  pack_start(texts_, true, true);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  pack_end(switch_, false, false);
  switch_.property_active().signal_changed().connect([this] {
    if (!updating_ && onToggled) onToggled(switch_.get_active());
  });
  show_all();
}

void SwitchRow::setActive(bool on) {
  if (switch_.get_active() == on) return;
  updating_ = true;
  switch_.set_active(on);
  updating_ = false;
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
