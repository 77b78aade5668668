#include "platform/ui/widgets.h"

#include "platform/async/async_event.h"
#include "platform/ui/accessibility.h"
#include "platform/ui/icons.h"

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
  a11y::labelFor(_label, _entry);
  pack_start(_label, false, false);
  pack_start(_entry, false, false);
  show_all();
}

BusyButton::BusyButton(const std::string& label) : _label(label) {
  get_style_context()->add_class("qm-primary");
  // As tall as the label's line, and square: the theme's picture for a spinner in a blue button
  // is this size, and it is drawn into the spinner's whole area.
  _spinner.set_size_request(24, 24);
  _spinner.set_halign(Gtk::ALIGN_CENTER);
  _spinner.set_valign(Gtk::ALIGN_CENTER);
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
  a11y::setName(_switch, title);
  a11y::setDescription(_switch, subtitle);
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

MessageLabel::MessageLabel(Gtk::Widget* frame) : _frame(frame) {
  a11y::makeNotification(*this);
  // Inside a frame the text stays shown and the frame comes and goes.
  set_visible(_frame != nullptr);
}

void MessageLabel::setMessage(const std::optional<std::string>& text) {
  Gtk::Widget& shown = _frame ? *_frame : *this;
  const bool wasShown = shown.get_visible();
  const bool changed = get_text() != text.value_or("");
  if (changed) set_text(text.value_or(""));
  shown.set_visible(text.has_value());
  // Appearing is spoken by itself: the line becomes showing.
  if (text && wasShown && changed) a11y::announce(*this);
}

NoticeBox::NoticeBox(const char* iconName) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10) {
  get_style_context()->add_class("qm-notice-box");
  icons::ensureAvailable();
  _icon.set_from_icon_name(iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  _icon.set_valign(Gtk::ALIGN_START);
  _icon.show();
  _text.set_line_wrap(true);
  _text.set_xalign(0);
  _text.set_max_width_chars(30);
  pack_start(_icon, false, false);
  pack_start(_text, true, true);
  set_visible(false);
}

void makeIconButton(Gtk::Button& button, const char* iconName, const std::string& label) {
  icons::ensureAvailable();
  button.set_image_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  button.set_tooltip_text(label);
  a11y::setName(button, label);
}

void scrollToFocus(Gtk::ScrolledWindow& scroller, Gtk::Container& content) {
  content.set_focus_vadjustment(scroller.get_vadjustment());
}

bool holdsFocus(Gtk::Widget& w) {
  auto* window = dynamic_cast<Gtk::Window*>(w.get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  return focus && (focus == &w || focus->is_ancestor(w));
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
  // Shown with the keyboard in it: Escape and the buttons work at once, without the pointer.
  dialog.present();
  co_await answer->given;
  conn.disconnect();
  outside.disconnect();
  dialog.hide();
  // The keyboard goes back to the window the dialog stood over; without a window manager
  // nobody else would hand it back.
  if (Gtk::Window* parent = dialog.get_transient_for()) parent->present();
  co_return answer->id;
}

}  // namespace qm
