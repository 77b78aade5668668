/*
 * Keeps a stack of screens, shows the last one in a GTK stack with a slide, and hands the keyboard
 * focus over as screens cover and uncover each other. Each change edits the list first, then lets
 * showTop() display its new last entry. Screens that leave are disposed at once, but their widgets
 * stay until the slide has ended.
 */
#include "platform/ui/navigator.h"

namespace qm {
namespace {
Navigator* gCurrent = nullptr;
constexpr unsigned kTransitionMs = 200;
}  // namespace

// GLib tracks a GWeakRef by its address, so an entry must not move; the vector therefore holds
// pointers to entries.
Navigator::Entry::Entry(std::shared_ptr<Screen> s) : screen(std::move(s)) { g_weak_ref_init(&focus, nullptr); }
Navigator::Entry::~Entry() { g_weak_ref_clear(&focus); }

Navigator* Navigator::current() { return gCurrent; }
void Navigator::setCurrent(Navigator* navigator) { gCurrent = navigator; }

Navigator::Navigator() {
  _stack.set_transition_duration(kTransitionMs);
  _stack.set_hexpand(true);
  _stack.set_vexpand(true);
  _stack.get_style_context()->add_class("qm-root");
  _stack.show();
}

Navigator::~Navigator() {
  if (gCurrent == this) gCurrent = nullptr;
  for (auto& e : _screens) e->screen->dispose();
}

std::shared_ptr<Screen> Navigator::top() const { return _screens.empty() ? nullptr : _screens.back()->screen; }

void Navigator::rememberFocus() {
  if (_screens.empty()) return;
  Entry& covered = *_screens.back();
  auto* window = dynamic_cast<Gtk::Window*>(_stack.get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  // Focus outside the covered screen is stored as null, so returning falls back to focusInitial().
  const bool inside = focus && focus->is_ancestor(covered.screen->widget());
  g_weak_ref_set(&covered.focus, inside ? focus->gobj() : nullptr);
}

void Navigator::showTop(Gtk::StackTransitionType transition, bool returning) {
  if (_screens.empty()) return;
  Entry& t = *_screens.back();
  Gtk::Widget& w = t.screen->widget();
  if (!w.get_parent()) _stack.add(w, "screen" + std::to_string(++_nameCounter));
  // GtkStack switches only to a visible child, so this comes before set_visible_child().
  w.show();
  _stack.set_visible_child(_stack.child_property_name(w).get_value(), transition);
  // g_weak_ref_get() returns a strong reference, which is released at the end.
  auto* before = returning ? static_cast<GtkWidget*>(g_weak_ref_get(&t.focus)) : nullptr;
  g_weak_ref_set(&t.focus, nullptr);
  if (before && gtk_widget_is_ancestor(before, w.gobj()) && gtk_widget_is_sensitive(before) &&
      gtk_widget_get_visible(before))
    gtk_widget_grab_focus(before);
  else
    t.screen->focusInitial();
  if (before) g_object_unref(before);
}

void Navigator::retire(std::shared_ptr<Screen> screen) {
  screen->dispose();
  // Removed once the transition is over; the screen stays alive until then.
  Glib::signal_timeout().connect_once(
      [this, screen] {
        Gtk::Widget& w = screen->widget();
        if (w.get_parent() == &_stack) _stack.remove(w);
      },
      kTransitionMs + 50);
}

void Navigator::push(std::shared_ptr<Screen> screen) {
  // Must run before the new entry is added, because it reads the last one as the screen being
  // covered.
  rememberFocus();
  _screens.push_back(std::make_unique<Entry>(screen));
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  screen->didMount();
}

void Navigator::pop() {
  if (_screens.size() < 2) return;  // the first screen is never popped
  // This copy keeps the screen alive once its entry is destroyed.
  auto gone = _screens.back()->screen;
  _screens.pop_back();
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT, /*returning=*/true);
  retire(gone);
}

void Navigator::replace(std::shared_ptr<Screen> screen) {
  std::shared_ptr<Screen> gone;
  if (!_screens.empty()) {
    gone = _screens.back()->screen;
    _screens.pop_back();
  }
  _screens.push_back(std::make_unique<Entry>(screen));
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  if (gone) retire(gone);
  // Comes last because didMount() may itself navigate, and by then the list and the stack are
  // settled.
  screen->didMount();
}

void Navigator::replaceAll(std::shared_ptr<Screen> screen) {
  auto gone = std::move(_screens);
  _screens.clear();
  _screens.push_back(std::make_unique<Entry>(screen));
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
  for (auto& g : gone) retire(g->screen);
  screen->didMount();
}

}  // namespace qm
