// A window as a screen reader sees it: GTK's own accessibility tree (ATK), in the test's process.
// The same objects are what the AT-SPI bridge publishes on the accessibility bus.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm.h>

#include <string>
#include <vector>

namespace qm::test {

// What a screen reader calls an object: the labels that label it, else its own name (a
// drop-down's own name is the item it shows; its label says what it is for).
inline std::string spokenName(AtkObject* o) {
  std::string labels;
  AtkRelationSet* relations = atk_object_ref_relation_set(o);
  if (AtkRelation* by = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY)) {
    GPtrArray* targets = atk_relation_get_target(by);
    for (guint i = 0; i < targets->len; ++i)
      if (const char* n = atk_object_get_name(ATK_OBJECT(g_ptr_array_index(targets, i))); n && *n)
        labels += (labels.empty() ? "" : " ") + std::string(n);
  }
  g_object_unref(relations);
  if (!labels.empty()) return labels;
  const char* name = atk_object_get_name(o);
  return name ? name : "";
}

inline bool hasState(AtkObject* o, AtkStateType state) {
  AtkStateSet* states = atk_object_ref_state_set(o);
  const bool has = atk_state_set_contains_state(states, state);
  g_object_unref(states);
  return has;
}

// On screen, or in a part of it scrolled away (ATK's "showing" leaves those out): the widget is
// mapped. Objects that are no widget's count by their state.
inline bool showing(AtkObject* o) {
  if (GTK_IS_ACCESSIBLE(o))
    if (GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(o))) return gtk_widget_get_mapped(w);
  return hasState(o, ATK_STATE_SHOWING) && hasState(o, ATK_STATE_VISIBLE);
}

// The objects a user operates: what needs a name to be usable without seeing the screen.
inline bool isControl(AtkObject* o) {
  switch (atk_object_get_role(o)) {
    case ATK_ROLE_PUSH_BUTTON:
    case ATK_ROLE_TOGGLE_BUTTON:
    case ATK_ROLE_CHECK_BOX:
    case ATK_ROLE_RADIO_BUTTON:
    case ATK_ROLE_COMBO_BOX:
    case ATK_ROLE_TEXT:
    case ATK_ROLE_ENTRY:
    case ATK_ROLE_PASSWORD_TEXT:
    case ATK_ROLE_SPIN_BUTTON:
    case ATK_ROLE_SLIDER:
    case ATK_ROLE_LINK:
    case ATK_ROLE_MENU_ITEM:
      return true;
    default:
      return false;
  }
}

// `role «name»`, and the description after it when there is one that the name does not say.
inline std::string describe(AtkObject* o) {
  std::string text = std::string(atk_role_get_name(atk_object_get_role(o))) + " «" + spokenName(o) + "»";
  const char* description = atk_object_get_description(o);
  if (description && *description && spokenName(o) != description) text += " (" + std::string(description) + ")";
  return text;
}

inline void collectShownControls(AtkObject* o, std::vector<AtkObject*>& out) {
  if (!showing(o)) return;
  if (isControl(o)) out.push_back(o);
  // A drop-down's items are its menu's, shown only while it is open.
  if (atk_object_get_role(o) == ATK_ROLE_COMBO_BOX) return;
  const int n = atk_object_get_n_accessible_children(o);
  for (int i = 0; i < n; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(o, i);
    if (!child) continue;
    collectShownControls(child, out);
    g_object_unref(child);  // the widget keeps its accessible alive
  }
}

inline std::vector<AtkObject*> shownControlObjects(Gtk::Window& window) {
  std::vector<AtkObject*> controls;
  collectShownControls(gtk_widget_get_accessible(GTK_WIDGET(window.gobj())), controls);
  return controls;
}

// Every shown control of `window` in the order of the tree (the reading order); `enabledOnly`
// leaves out those that do not react now.
inline std::vector<std::string> shownControls(Gtk::Window& window, bool enabledOnly = false) {
  std::vector<std::string> out;
  for (AtkObject* o : shownControlObjects(window))
    if (!enabledOnly || hasState(o, ATK_STATE_SENSITIVE)) out.push_back(describe(o));
  return out;
}

// The shown controls a screen reader could not name.
inline std::vector<std::string> unnamedControls(Gtk::Window& window) {
  std::vector<std::string> out;
  for (AtkObject* o : shownControlObjects(window))
    if (spokenName(o).empty()) out.push_back(describe(o));
  return out;
}

// The object a screen reader reports for the focus widget: a drop-down's inner button is the
// drop-down itself.
inline AtkObject* focusedObject(Gtk::Window& window) {
  GtkWidget* focus = gtk_window_get_focus(window.gobj());
  if (!focus) return nullptr;
  if (GtkWidget* combo = gtk_widget_get_ancestor(focus, GTK_TYPE_COMBO_BOX)) focus = combo;
  return gtk_widget_get_accessible(focus);
}

// The controls Tab (or Shift+Tab) visits, from the window without a focus until it comes
// round to the first again. The window is told it has the keyboard first (a control moves the
// focus on only from a focus it really has), as the X server tells the active window; the walk
// runs no events, so no other window can take the keyboard away meanwhile.
inline std::vector<std::string> tabOrder(Gtk::Window& window, GtkDirectionType direction) {
  GdkEvent* focusIn = gdk_event_new(GDK_FOCUS_CHANGE);
  focusIn->focus_change.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  focusIn->focus_change.send_event = TRUE;
  focusIn->focus_change.in = TRUE;
  gtk_widget_send_focus_change(GTK_WIDGET(window.gobj()), focusIn);
  gdk_event_free(focusIn);
  gtk_window_set_focus(window.gobj(), nullptr);
  std::vector<std::string> out;
  AtkObject* first = nullptr;
  for (int i = 0; i < 64; ++i) {
    g_signal_emit_by_name(window.gobj(), "move-focus", direction);  // what the key does
    AtkObject* focused = focusedObject(window);
    if (!focused || focused == first) break;
    if (!first) first = focused;
    out.push_back(describe(focused));
  }
  return out;
}

}  // namespace qm::test
