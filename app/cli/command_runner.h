// The command line's own process: parses the arguments, asks the running client over the
// instance socket, and prints its answer; without a running client, status and servers answer
// from the kernel and the stored preferences, and connect starts the client in the background
// (as the login autostart does) and then asks it.
#pragma once

#include <optional>

namespace qm::cli {

// The exit status of the command the arguments give, or nothing when they ask for the window
// (no command: the start-up of app/main.h runs as ever). Needs no display.
std::optional<int> runCommandLine(int argc, char** argv);

}  // namespace qm::cli
