#include "platform/ui/navigator.h"

namespace qm {
namespace {
Navigator* gCurrent = nullptr;
constexpr unsigned kTransitionMs = 200;
}  // namespace

Navigator* Navigator::current() { return gCurrent; }
void Navigator::setCurrent(Navigator* navigator) { gCurrent = navigator; }

Navigator::Navigator() {
  stack_.set_transition_duration(kTransitionMs);
  stack_.set_hexpand(true);
  stack_.set_vexpand(true);
  stack_.get_style_context()->add_class("qm-root");
  stack_.show();
}

Navigator::~Navigator() {
  if (gCurrent == this) gCurrent = nullptr;
  for (auto& s : screens_) s->dispose();
}

std::shared_ptr<Screen> Navigator::top() const { return screens_.empty() ? nullptr : screens_.back(); }

void Navigator::showTop(Gtk::StackTransitionType transition) {
  auto t = top();
  if (!t) return;
  Gtk::Widget& w = t->widget();
  if (!w.get_parent()) stack_.add(w, "screen" + std::to_string(++nameCounter_));
  w.show();
  stack_.set_visible_child(stack_.child_property_name(w).get_value(), transition);
  t->focusInitial();
}

void Navigator::retire(std::shared_ptr<Screen> screen) {
  screen->dispose();
  // Removed once the transition is over; the screen stays alive until then.
  Glib::signal_timeout().connect_once(
      [this, screen] {
        Gtk::Widget& w = screen->widget();
        if (w.get_parent() == &stack_) stack_.remove(w);
      },
      kTransitionMs + 50);
}

void Navigator::push(std::shared_ptr<Screen> screen) {
  screens_.push_back(screen);
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  screen->didMount();
}

void Navigator::pop() {
  if (screens_.size() < 2) return;  // the first screen is never popped
  auto gone = screens_.back();
  screens_.pop_back();
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
  retire(gone);
}

void Navigator::replace(std::shared_ptr<Screen> screen) {
  std::shared_ptr<Screen> gone;
  if (!screens_.empty()) {
    gone = screens_.back();
    screens_.pop_back();
  }
  screens_.push_back(screen);
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  if (gone) retire(gone);
  screen->didMount();
}

void Navigator::replaceAll(std::shared_ptr<Screen> screen) {
  auto gone = std::move(screens_);
  screens_.clear();
  screens_.push_back(screen);
  showTop(Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
  for (auto& g : gone) retire(g);
  screen->didMount();
}

}  // namespace qm
