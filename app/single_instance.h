// Only one process of the application runs per user. The first process holds a lock and
// listens on a Unix-domain socket; a later one sends it "focus" and ends. The command line
// (app/cli) asks the same socket for the tunnel's state and commands (app/instance_message.h
// draws what is said). Only a process of the same user is heard: its uid is taken from the
// connection itself (SO_PEERCRED), whatever the socket file's mode says.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "app/instance_message.h"
#include "platform/async/async_event.h"
#include "platform/async/task.h"
#include "platform/glib_handles.h"

namespace qm {

// The far end of one connection, as a command's handler sees it.
class InstancePeer {
 public:
  explicit InstancePeer(GObjectPtr<GSocketConnection> connection);
  // Writes one reply line (its line feed included); replies go out in the order sent. False
  // when the write failed. A peer that ended its own side may still read the replies.
  Task<bool> send(std::string line);
  // Set when the peer ended its side or the connection failed: what a follower waits on.
  AsyncEvent& gone() { return _gone; }
  void markGone() { _gone.set(); }
  // The handler has said everything: the peer reads the end of the replies.
  void endReplies();

 private:
  GObjectPtr<GSocketConnection> _connection;
  AsyncEvent _gone;
};

// What the running instance does with a command; it ends once its last reply is sent.
using InstanceCommandHandler = std::function<Task<void>(InstanceRequest, std::shared_ptr<InstancePeer>)>;

struct SingleInstanceOptions {
  // Socket path; the lock file is the same path with ".lock".
  std::string socketPath;
  // What "focus" does in the running process.
  std::function<void()> onFocus;
  // What the commands do; without it every command is answered with a refusal.
  InstanceCommandHandler onCommand;
  int maxAttempts = 10;
};

// One line of refusal for a peer of another user.
inline constexpr const char* kForeignPeerRefusal = "команды принимаются только от пользователя, запустившего клиент";

// The socket path of this user: $XDG_RUNTIME_DIR/quenmarrow_vpn_instance.sock, or
// /tmp/quenmarrow_vpn_instance-<uid>.sock when that variable is unset.
std::string defaultInstanceSocketPath();

// True when this process is now the single instance (or runs without the guard because it
// could not be set up, or because the lock or the listening socket belongs to another user:
// that is said on stderr); false when another instance of this user holds it and was sent
// "focus".
Task<bool> ensureSingleInstance(SingleInstanceOptions options);

// Gives up the guard: stops listening, removes the socket and releases the lock, so that a
// process started next (the restart after an update) becomes the running instance. The
// connections it was serving end with it: their commands stop where they wait, and their peers
// read the end of the connection.
void releaseSingleInstance();

// Claims the guard again with the options of the last ensureSingleInstance, after a release
// whose reason fell through (a restart whose new process could not be started). Answers as
// ensureSingleInstance does; true when the guard was never claimed in this process.
Task<bool> reclaimSingleInstance();

}  // namespace qm
