#include "app/screens/update_dialog.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include <utility>

#include "app/screens/update_dialog_view.h"
#include "platform/ui/accessibility.h"
#include "platform/view/view_host.h"

namespace qm::app {
namespace {

constexpr unsigned kPulseMs = 100;
constexpr int kContentWidth = 312;

// The dialog's own look, on top of the theme's dialog colours.
const char* kDialogCss = R"css(
window.qm-update-dialog { background-color: #1A2029; border-radius: 0 0 12px 12px; }
window.qm-update-dialog > decoration { border-radius: 12px; box-shadow: 0 10px 28px rgba(0,0,0,0.55), 0 0 0 1px #2A3341; }
window.qm-update-dialog.solid-csd { padding: 0; margin: 0; border-radius: 0; }
window.qm-update-dialog.solid-csd > decoration { border-radius: 0; box-shadow: inset 0 0 0 1px #2A3341; margin: 0; }
.qm-update-dialog .titlebar { min-height: 0; padding: 0; margin: 0; border: none; box-shadow: none; background-image: none; background-color: #1A2029; border-radius: 12px 12px 0 0; }
.qm-update-dialog.solid-csd .titlebar { border-radius: 0; }
.qm-update-dialog .qm-dialog-body { padding: 22px 24px 18px 24px; }
.qm-update-dialog .qm-dialog-title { font-size: 18px; font-weight: bold; }
.qm-update-dialog .qm-dialog-percent { color: #8899AA; font-size: 12px; }
.qm-update-dialog label.qm-red { color: #FF5555; }
.qm-update-dialog button.qm-text-button { padding: 8px 14px; border-radius: 10px; }
.qm-update-dialog button.qm-text-button label { color: #3B82F6; }
.qm-update-dialog button.qm-text-button:hover { background-color: rgba(59,130,246,0.12); }
.qm-update-dialog button.qm-primary { padding: 8px 16px; }
)css";

void installDialogCss() {
  static bool installed = false;
  auto screen = Gdk::Screen::get_default();
  if (installed || !screen) return;
  installed = true;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kDialogCss);
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

const char* phaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::installing:
      return "installing";
    case UpdatePhase::done:
      return "done";
    case UpdatePhase::error:
      return "error";
  }
  return "";
}

}  // namespace

UpdateDialog::UpdateDialog(std::shared_ptr<UpdateDialogState> state, Gtk::Window* parent) : _state(std::move(state)) {
  installDialogCss();
  set_name("update-dialog");
  set_title(UpdateDialogState::title());
  set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
  a11y::makeDialog(*this);
  set_modal(true);
  set_resizable(false);
  set_skip_taskbar_hint(true);
  if (parent) {
    set_transient_for(*parent);
    property_destroy_with_parent() = true;
    set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  } else {
    set_position(Gtk::WIN_POS_CENTER);
  }
  get_style_context()->add_class("qm-dialog");
  get_style_context()->add_class("qm-update-dialog");
  // An empty title bar: the title is part of the content, as in the desktop's own message
  // dialogs, and the window manager draws no second one.
  _titleBar.set_size_request(-1, 0);
  _titleBar.show();
  set_titlebar(_titleBar);

  _root.set_spacing(12);
  _root.set_size_request(kContentWidth, -1);
  _root.get_style_context()->add_class("qm-dialog-body");

  _title.set_name("update-title");
  _title.set_text(UpdateDialogState::title());
  _title.set_xalign(0);
  _title.get_style_context()->add_class("qm-dialog-title");
  _root.pack_start(_title, false, false);

  _body.set_name("update-body");
  _body.set_xalign(0);
  _body.set_line_wrap(true);
  _body.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _body.set_max_width_chars(1);  // the content width decides where lines break
  _body.set_selectable(false);
  _root.pack_start(_body, false, false);

  _bar.set_name("update-progress");
  _bar.set_pulse_step(0.08);
  _percent.set_name("update-percent");
  _percent.set_xalign(0);
  _percent.get_style_context()->add_class("qm-dialog-percent");
  _progressBox.set_spacing(8);
  _progressBox.set_margin_top(4);
  _progressBox.pack_start(_bar, false, false);
  _progressBox.pack_start(_percent, false, false);
  _root.pack_start(_progressBox, false, false);

  _actionsBox.set_name("update-actions");
  _actionsBox.set_spacing(8);
  _actionsBox.set_halign(Gtk::ALIGN_END);
  _actionsBox.set_margin_top(8);
  _root.pack_start(_actionsBox, false, false);

  add(_root);
  _root.show_all();

  _state->onChanged = [this] { refresh(); };
  _state->onClose = [this] {
    hide();
    reportForTests();
    // Whoever awaits the close destroys the dialog; the event resumes it on the next turn of
    // the loop, never inside the click that asked for the close.
    _closed.set();
  };
  // The dialog is on screen (and has its window) only once it is mapped.
  if (_report.enabled())
    signal_map_event().connect(
        [this](GdkEventAny*) {
          reportForTests();
          return false;
        },
        true);
  refresh();
}

UpdateDialog::~UpdateDialog() {
  _pulse.disconnect();
  _state->dispose();
}

Task<void> UpdateDialog::closed() { co_await _closed; }

Gtk::Button& UpdateDialog::buttonFor(const UpdateAction& action) {
  for (auto& b : _buttons)
    if (b.kind == action.kind && b.button->get_label() == action.label) return *b.button;
  // Made once and kept: a button is hidden, never destroyed, so a click that changes the
  // phase never pulls the button out from under its own handler.
  auto button = std::make_unique<Gtk::Button>(action.label);
  button->set_name("update-action");
  const UpdateAction::Kind kind = action.kind;
  button->signal_clicked().connect([this, kind] { _state->perform(kind); });
  _actionsBox.pack_start(*button, false, false);
  _buttons.push_back(ActionButton{std::move(button), kind});
  return *_buttons.back().button;
}

void UpdateDialog::refresh() {
  const UpdateDialogState& s = *_state;
  // Progress reports come many times a second: touch only what changed.
  _body.setMessage(s.body());
  if (_percent.get_text() != s.percentage()) _percent.set_text(s.percentage());
  setPulsing(s.showsProgress() && s.progressRunning());
  if (s.showsProgress() && !s.progressRunning()) _bar.set_fraction(s.progress());
  if (_shownPhase != s.phase()) {
    _shownPhase = s.phase();
    showPhase();
  }
  reportForTests();
}

void UpdateDialog::showPhase() {
  const UpdateDialogState& s = *_state;

  if (s.bodyIsError())
    _body.get_style_context()->add_class("qm-red");
  else
    _body.get_style_context()->remove_class("qm-red");
  _progressBox.set_visible(s.showsProgress());
  _percent.set_visible(s.showsPercentage());

  for (auto& b : _buttons) b.button->hide();
  Gtk::Button* focus = nullptr;
  int position = 0;
  for (const UpdateAction& action : s.actions()) {
    Gtk::Button& button = buttonFor(action);
    _actionsBox.reorder_child(button, position++);
    auto style = button.get_style_context();
    style->remove_class(action.primary ? "qm-text-button" : "qm-primary");
    style->add_class(action.primary ? "qm-primary" : "qm-text-button");
    button.show();
    if (action.primary || !focus) focus = &button;
  }
  _actionsBox.set_visible(position > 0);
  if (focus) focus->grab_focus();
}

void UpdateDialog::reportForTests() {
  if (!_report.enabled()) return;
  const UpdateDialogState& s = *_state;
  nlohmann::json line;
  line["dialog"] = "update";
  line["shown"] = get_mapped();
  GdkWindow* window = get_window() ? get_window()->gobj() : nullptr;
  line["xid"] = window && GDK_IS_X11_WINDOW(window) ? static_cast<uint64_t>(gdk_x11_window_get_xid(window)) : 0;
  line["phase"] = phaseName(s.phase());
  line["title"] = _title.get_text();
  line["body"] = _body.get_text();
  line["body_red"] = _body.get_style_context()->has_class("qm-red");
  line["percent"] = _percent.get_visible() ? nlohmann::json(_percent.get_text()) : nlohmann::json(nullptr);
  line["bar"] = !_progressBox.get_visible() ? nlohmann::json(nullptr)
                : _pulse.connected()        ? nlohmann::json("running")
                                            : nlohmann::json(_bar.get_fraction());
  // Each visible button, in order.
  nlohmann::json buttons = nlohmann::json::array();
  for (Gtk::Widget* child : _actionsBox.get_children()) {
    auto* button = dynamic_cast<Gtk::Button*>(child);
    if (!button || !button->get_visible()) continue;
    nlohmann::json entry;
    entry["label"] = button->get_label();
    entry["primary"] = button->get_style_context()->has_class("qm-primary");
    buttons.push_back(entry);
  }
  line["buttons"] = buttons;
  _report.write(line);
}

void UpdateDialog::setPulsing(bool on) {
  auto style = _bar.get_style_context();
  if (on) {
    style->add_class("qm-pulsing");
    if (!_pulse.connected()) {
      _bar.pulse();
      _pulse = Glib::signal_timeout().connect(
          [this] {
            _bar.pulse();
            return true;
          },
          kPulseMs);
    }
  } else {
    style->remove_class("qm-pulsing");
    _pulse.disconnect();
  }
}

bool UpdateDialog::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Escape) {
    _state->dismiss();
    return true;
  }
  return Gtk::Window::on_key_press_event(event);
}

bool UpdateDialog::on_delete_event(GdkEventAny*) {
  // The window manager's close button counts as Escape; nothing closes it while installing.
  _state->dismiss();
  return true;
}

Task<void> showUpdateDialog(std::shared_ptr<UpdateDialogState> state) {
  Gtk::Window* parent = nullptr;
  if (auto* host = ViewHost::current()) parent = host->window();
  UpdateDialog dialog(std::move(state), parent);
  // Centring on the parent uses its allocation, which can still hold the host's first default
  // size when the offer comes back right after start-up under a window manager (the size the
  // window facility asked for is applied on the next layout). Settle it now, or the dialog
  // lands beside the window.
  if (parent) parent->check_resize();
  dialog.present();
  co_await dialog.closed();
}

Task<void> showUpdateDialog(AppUpdate update) {
  return showUpdateDialog(std::make_shared<UpdateDialogState>(std::move(update)));
}

}  // namespace qm::app
