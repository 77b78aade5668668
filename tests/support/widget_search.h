// Looking through a widget tree as a user looks at a window: by name, by what is shown.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

namespace qm::test {

// The first widget below `w` (itself included) with this name, internal children included.
inline Gtk::Widget* findByName(Gtk::Widget* w, const std::string& name) {
  if (!w) return nullptr;
  if (w->get_name() == name) return w;
  Gtk::Widget* found = nullptr;
  if (auto* c = dynamic_cast<Gtk::Container*>(w))
    c->forall([&](Gtk::Widget& child) {
      if (!found) found = findByName(&child, name);
    });
  return found;
}

// `w` and every widget below it, in tree order.
inline void collect(Gtk::Widget& w, std::vector<Gtk::Widget*>& out) {
  out.push_back(&w);
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (Gtk::Widget* child : c->get_children()) collect(*child, out);
}

// Every label text below `w` that is shown, in tree order.
inline void visibleTexts(Gtk::Widget* w, std::vector<std::string>& out) {
  if (!w || !w->get_visible()) return;
  if (auto* l = dynamic_cast<Gtk::Label*>(w)) out.push_back(l->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(w))
    for (auto* child : c->get_children()) visibleTexts(child, out);
}

// On screen as far as the tree goes: the widget and every parent up to the window are visible.
inline bool shown(const Gtk::Widget& w) {
  for (const Gtk::Widget* p = &w; p; p = p->get_parent())
    if (!p->get_visible()) return false;
  return true;
}
inline bool shown(const Gtk::Widget* w) { return w && shown(*w); }

}  // namespace qm::test
