#include "platform/ui/accessibility.h"

namespace qm::a11y {
namespace {

AtkObject* accessibleOf(Gtk::Widget& w) { return gtk_widget_get_accessible(w.gobj()); }

}  // namespace

void setName(Gtk::Widget& w, const std::string& name) {
  AtkObject* object = accessibleOf(w);
  const char* now = atk_object_get_name(object);
  if (now && name == now) return;
  atk_object_set_name(object, name.c_str());
}

void setDescription(Gtk::Widget& w, const std::string& description) {
  AtkObject* object = accessibleOf(w);
  const char* now = atk_object_get_description(object);
  if (now && description == now) return;
  atk_object_set_description(object, description.c_str());
}

void labelFor(Gtk::Label& label, Gtk::Widget& control) { label.set_mnemonic_widget(control); }

void makeDialog(Gtk::Window& window) { atk_object_set_role(accessibleOf(window), ATK_ROLE_DIALOG); }

void makeNotification(Gtk::Widget& w) { atk_object_set_role(accessibleOf(w), ATK_ROLE_NOTIFICATION); }

void announce(Gtk::Widget& w) {
  if (!w.get_mapped()) return;
  // Unmapped and mapped again in one turn of the loop: the bridge reports "showing" off and on,
  // and nothing is drawn in between, so the screen does not flicker.
  w.unmap();
  w.map();
}

}  // namespace qm::a11y
