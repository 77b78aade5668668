// The question asked before the home screen leaves a running tunnel for another server.
#pragma once

#include <gtkmm.h>

#include <string>

#include "core/models/server.h"
#include "platform/async/task.h"

namespace qm {

// The dialog's text for `server`.
std::string serverSwitchQuestion(const Server& server);

// Shows the modal question over the window that holds `screen` and gives true for "Да";
// "Нет", Escape and the window's close button give false. It changes nothing by itself.
Task<bool> confirmServerSwitch(Gtk::Widget& screen, Server server);

}  // namespace qm
