// Only one process of the application runs per user. The first process holds a lock and
// listens on a Unix-domain socket; a later one sends it "focus" and ends.
#pragma once

#include <functional>
#include <string>

#include "platform/async/task.h"

namespace qm {

struct SingleInstanceOptions {
  // Socket path; the lock file is the same path with ".lock".
  std::string socketPath;
  // What "focus" does in the running process.
  std::function<void()> onFocus;
  int maxAttempts = 10;
};

// The socket path of this user: $XDG_RUNTIME_DIR/quenmarrow_vpn_instance.sock, or
// /tmp/quenmarrow_vpn_instance-<uid>.sock when that variable is unset.
std::string defaultInstanceSocketPath();

// True when this process is now the single instance (or runs without the guard because it
// could not be set up, or because the lock or the listening socket belongs to another user:
// that is said on stderr); false when another instance of this user holds it and was sent
// "focus".
Task<bool> ensureSingleInstance(SingleInstanceOptions options);

// Gives up the guard: stops listening, removes the socket and releases the lock, so that a
// process started next (the restart after an update) becomes the running instance.
void releaseSingleInstance();

// Claims the guard again with the options of the last ensureSingleInstance, after a release
// whose reason fell through (a restart whose new process could not be started). Answers as
// ensureSingleInstance does; true when the guard was never claimed in this process.
Task<bool> reclaimSingleInstance();

}  // namespace qm
