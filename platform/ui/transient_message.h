// Transient red messages at the bottom of the window, shown for 4 seconds.
#pragma once

#include <gtkmm.h>

#include <string>

namespace qm {

// Shows `text` at the bottom of the application's window (the view's overlay).
void showTransientMessage(const std::string& text);
// The label of the message shown now, or empty (tests).
std::string currentTransientMessage();

}  // namespace qm
