/*
 * Builds the yes/no dialog as locals of a coroutine, so the widgets live in its frame across the
 * wait and go away when it returns the answer.
 */
#include "core/widgets/server_switch_dialog.h"

#include "platform/ui/widgets.h"

namespace qm {
namespace {
constexpr int kNo = 0;
constexpr int kYes = 1;
}  // namespace

std::string serverSwitchQuestion(const Server& server) {
  return "Переключиться на «" + server.displayName() + "»? Текущее подключение будет разорвано.";
}

Task<bool> confirmServerSwitch(Gtk::Widget& screen, Server server) {
  // The parent is looked up before the first wait: `screen` is not used after it.
  auto* parent = dynamic_cast<Gtk::Window*>(screen.get_toplevel());
  Gtk::Dialog dialog("Сменить сервер?", true);
  dialog.set_name("server-switch-dialog");
  dialog.get_style_context()->add_class("qm-dialog");
  // get_toplevel() gives the topmost ancestor even when that is no real window, hence the second
  // test; without a parent the dialog is still shown.
  if (parent && parent->get_is_toplevel()) dialog.set_transient_for(*parent);
  dialog.set_resizable(false);
  dialog.set_default_size(340, -1);

  Gtk::Label text(serverSwitchQuestion(server));
  text.set_name("server-switch-text");
  text.set_line_wrap(true);
  text.set_max_width_chars(40);
  text.set_xalign(0);
  text.set_margin_top(16);
  text.set_margin_bottom(12);
  text.set_margin_start(18);
  text.set_margin_end(18);
  dialog.get_content_area()->pack_start(text, true, true);
  // GTK 3 widgets start hidden; add_button shows its buttons itself, but a packed label needs
  // this.
  text.show();

  Gtk::Button* no = dialog.add_button("Нет", kNo);
  Gtk::Button* yes = dialog.add_button("Да", kYes);
  no->set_name("server-switch-no");
  yes->set_name("server-switch-yes");
  yes->get_style_context()->add_class("qm-text-button");
  no->get_style_context()->add_class("qm-text-button");
  dialog.set_default_response(kNo);

  // A click outside the dialog is a "no", as Escape is.
  const int response = co_await runDialog(dialog, /*clickOutsideCloses=*/true);
  // GTK's own response ids are negative, such as -4 for a delete event, so only kYes (1) counts as
  // consent.
  co_return response == kYes;
}

}  // namespace qm
