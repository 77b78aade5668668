#include "platform/ui/transient_message.h"

#include "platform/ui/widgets.h"
#include "platform/view/view_host.h"

namespace qm {
namespace {

constexpr unsigned kShowMs = 4000;

struct Toast {
  Gtk::Box* box = nullptr;
  MessageLabel* label = nullptr;
  sigc::connection timer;
};

Toast& toast() {
  static Toast t;
  return t;
}

}  // namespace

void showTransientMessage(const std::string& text) {
  auto* host = ViewHost::current();
  if (!host) return;
  Toast& t = toast();
  if (!t.box) {
    t.box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    t.box->set_name("transient-message");
    t.box->get_style_context()->add_class("qm-toast");
    t.box->set_halign(Gtk::ALIGN_FILL);
    t.box->set_valign(Gtk::ALIGN_END);
    // Heard as it appears: a message that goes away by itself is easily missed otherwise.
    t.label = Gtk::make_managed<MessageLabel>(t.box);
    t.label->set_line_wrap(true);
    // A long path or address has no space to break at: it breaks anywhere rather than widen
    // the window, and a long text ends in an ellipsis rather than cover the screen.
    t.label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    t.label->set_lines(4);
    t.label->set_ellipsize(Pango::ELLIPSIZE_END);
    t.label->set_xalign(0);
    t.box->pack_start(*t.label, true, true);
    host->overlay().add_overlay(*t.box);
  }
  t.label->setMessage(text);
  t.timer.disconnect();
  t.timer = Glib::signal_timeout().connect(
      [] {
        toast().label->setMessage(std::nullopt);
        return false;
      },
      kShowMs);
}

std::string currentTransientMessage() {
  Toast& t = toast();
  if (!t.box || !t.box->get_visible()) return {};
  return t.label->get_text();
}

}  // namespace qm
