// What a screen reader learns about our widgets beyond what GTK tells it by itself. GTK names a
// control after the text it shows; these are for the controls that show none (a drawn button,
// an icon), for the descriptions that go with a name, and for texts that must be heard when
// they appear.
//
// Orca (the desktop's screen reader) speaks a name change of the focused object, and an object
// of the role "notification" when it becomes showing; a status line that changes while shown is
// spoken only when it shows anew, which `announce` arranges.
#pragma once

#include <gtkmm.h>

#include <string>

namespace qm::a11y {

// The name a screen reader speaks for `w`, in place of GTK's own (its text, if any). Setting the
// name a control already has changes nothing, so no change is spoken.
void setName(Gtk::Widget& w, const std::string& name);
// What is spoken after the name and role: a switch's subtitle, the state behind a button.
void setDescription(Gtk::Widget& w, const std::string& description);
// Ties a visible label to the control it labels (an entry, a drop-down): the screen reader
// speaks the label with the control, and the label's mnemonic moves the focus there.
void labelFor(Gtk::Label& label, Gtk::Widget& control);
// A window of our own that is a dialog (GTK calls only Gtk::Dialog one): a screen reader then
// presents it as a dialog, by its title.
void makeDialog(Gtk::Window& window);
// `w` is spoken by itself whenever it becomes showing: an error line, a notice, a status.
void makeNotification(Gtk::Widget& w);
// Speaks a notification again: a new text on an object already shown is otherwise not heard.
// Nothing happens while `w` is not shown.
void announce(Gtk::Widget& w);

}  // namespace qm::a11y
