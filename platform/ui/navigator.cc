#include "platform/ui/navigator.h"

namespace qm {
namespace {
Navigator* gCurrent = nullptr;
constexpr unsigned kTransitionMs = 200;
}  // namespace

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
  for (auto& s : _screens) s->dispose();
}

std::shared_ptr<Screen> Navigator::top() const { return _screens.empty() ? nullptr : _screens.back(); }

void Navigator::showTop(Gtk::StackTransitionType transition) {
  auto t = top();
  if (!t) return;
  Gtk::Widget& w = t->widget();
  if (!w.get_parent()) _stack.add(w, "screen" + std::to_string(++_nameCounter));
  w.show();
  _stack.set_visible_child(_stack.child_property_name(w).get_value(), transition);
  t->focusInitial();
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
  _screens.push_back(screen);
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  screen->didMount();
}

void Navigator::pop() {
  if (_screens.size() < 2) return;  // the first screen is never popped
  auto gone = _screens.back();
  _screens.pop_back();
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
  retire(gone);
}

void Navigator::replace(std::shared_ptr<Screen> screen) {
  std::shared_ptr<Screen> gone;
  if (!_screens.empty()) {
    gone = _screens.back();
    _screens.pop_back();
  }
  _screens.push_back(screen);
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  if (gone) retire(gone);
  screen->didMount();
}

void Navigator::replaceAll(std::shared_ptr<Screen> screen) {
  auto gone = std::move(_screens);
  _screens.clear();
  _screens.push_back(screen);
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
  for (auto& g : gone) retire(g);
  screen->didMount();
}

}  // namespace qm
