#include "app/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/instance_message.h"
#include "platform/async/async.h"
#include "platform/async/async_scope.h"

namespace qm {
namespace {

constexpr unsigned kHandshakeMs = 1000;

struct Guard {
  int lockFd = -1;
  GSocketService* service = nullptr;
  std::string socketPath;
  std::function<void()> onFocus;
  InstanceCommandHandler onCommand;
  // The connections the listening socket serves, with their commands: they end when the
  // socket is given up, so nothing resumes into a connection that is no longer served.
  std::unique_ptr<AsyncScope> connections;
};

Guard& guard() {
  // Held from the moment it is bound until the process ends, and never destroyed: the
  // process may end from inside one of the tasks it holds.
  static auto* g = new Guard;
  return *g;
}

// Starts `task` among the served connections; dropped once the socket is given up.
void serve(Task<void> task) {
  if (auto& connections = guard().connections) connections->spawn(std::move(task));
}

// One connection's bookkeeping: the handler's task ends before the connection is closed.
struct Served {
  bool commandStarted = false;
  AsyncEvent commandDone;
};

Task<void> runCommand(InstanceRequest request, std::shared_ptr<InstancePeer> peer, std::shared_ptr<Served> served) {
  try {
    if (guard().onCommand)
      co_await guard().onCommand(std::move(request), peer);
    else
      co_await peer->send(instanceErrorReply(1, "commands are not served"));
  } catch (...) {
    // A handler that failed has said nothing more: the peer reads the end of the replies.
  }
  peer->endReplies();
  served->commandDone.set();
}

Task<void> refuse(std::string reply, std::shared_ptr<InstancePeer> peer, std::shared_ptr<Served> served) {
  co_await peer->send(std::move(reply));
  peer->endReplies();
  served->commandDone.set();
}

// One line of the peer's: "focus" as often as it likes; the first command (or malformed line)
// is the connection's one request, and later lines are not heard.
void hear(const std::string& line, const std::shared_ptr<InstancePeer>& peer, const std::shared_ptr<Served>& served) {
  if (served->commandStarted) return;
  if (line.find_first_not_of(" \t\n\f\r") == std::string::npos) return;  // a blank line says nothing
  auto parsed = parseInstanceRequest(line);
  if (auto* request = std::get_if<InstanceRequest>(&parsed)) {
    if (request->kind == InstanceRequest::Kind::focus) {
      if (guard().onFocus) guard().onFocus();
      return;
    }
    served->commandStarted = true;
    serve(runCommand(std::move(*request), peer, served));
    return;
  }
  served->commandStarted = true;
  serve(refuse(instanceErrorReply(2, std::get<std::string>(parsed)), peer, served));
}

// Hears one peer out, until it closes its side, the read fails, or it has said more than a
// peer ever needs to; then waits for its command's last reply and closes.
Task<void> serveConnection(GObjectPtr<GSocketConnection> conn) {
  GSocketConnection* connection = conn.get();
  auto peer = std::make_shared<InstancePeer>(GObjectPtr<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(connection))));
  auto served = std::make_shared<Served>();
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  InstanceLineReader reader;
  char buf[512];
  while (true) {
    auto starter = [in, &buf](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
      g_input_stream_read_async(in, buf, sizeof buf, G_PRIORITY_DEFAULT, c, cb, ud);
    };
    auto op = gioAwait(starter);
    GAsyncResultPtr res = co_await op;
    gssize n = g_input_stream_read_finish(in, res.get(), nullptr);
    if (n <= 0) break;  // the peer closed its side, or the read failed
    for (const std::string& line : reader.feed(std::string_view(buf, static_cast<size_t>(n)))) hear(line, peer, served);
    if (reader.overflowed()) {
      if (!served->commandStarted) {
        served->commandStarted = true;
        serve(refuse(instanceErrorReply(2, "message too long"), peer, served));
      }
      break;
    }
  }
  if (auto rest = reader.finish()) hear(*rest, peer, served);
  peer->markGone();
  if (served->commandStarted) co_await served->commandDone;
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
}

gboolean onIncoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer) {
  // Only a process of this user may ask for the window or command the tunnel. The socket's
  // mode keeps others out too; this holds where the mode does not (root, a changed mode).
  GError* err = nullptr;
  GCredentials* creds = g_socket_get_credentials(g_socket_connection_get_socket(conn), &err);
  bool sameUser = creds && g_credentials_get_unix_user(creds, nullptr) == getuid();
  if (creds) g_object_unref(creds);
  if (err) g_error_free(err);
  GObjectPtr<GSocketConnection> held(G_SOCKET_CONNECTION(g_object_ref(conn)));
  if (!sameUser) {
    auto peer = std::make_shared<InstancePeer>(std::move(held));
    serve([](std::shared_ptr<InstancePeer> peer) -> Task<void> {
      co_await peer->send(instanceErrorReply(1, kForeignPeerRefusal));
      peer->endReplies();
    }(peer));
    return TRUE;
  }
  serve(serveConnection(std::move(held)));
  return TRUE;
}

bool bindAndListen(const std::string& path) {
  GError* err = nullptr;
  GSocketAddress* addr = g_unix_socket_address_new(path.c_str());
  GSocketService* service = g_socket_service_new();
  // Only the user may connect at all; the peer check above is the second fence.
  mode_t old = umask(0177);
  gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  umask(old);
  g_object_unref(addr);
  if (!ok) {
    if (err) g_error_free(err);
    g_object_unref(service);
    return false;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(onIncoming), nullptr);
  if (!guard().connections) guard().connections = std::make_unique<AsyncScope>();
  g_socket_service_start(service);
  guard().service = service;
  return true;
}

enum class Handshake { sent, unreachable, foreign };

// The uid of the process that listens on the other end of `conn`, or -1 when unknown.
long long peerUid(GSocketConnection* conn) {
  GError* err = nullptr;
  GCredentials* creds = g_socket_get_credentials(g_socket_connection_get_socket(conn), &err);
  long long uid = -1;
  if (creds) {
    uid = g_credentials_get_unix_user(creds, nullptr);
    g_object_unref(creds);
  }
  if (err) g_error_free(err);
  return uid;
}

Task<Handshake> sendFocus(std::string path) {
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  GObjectPtr<GSocketAddress> addr(g_unix_socket_address_new(path.c_str()));
  GSocketClient* cl = client.get();
  GSocketConnectable* target = G_SOCKET_CONNECTABLE(addr.get());
  auto op = gioAwait([cl, target](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_socket_client_connect_async(cl, target, c, cb, ud);
  });
  // A running process that does not accept within the handshake limit counts as gone.
  GCancellable* cancellable = op.cancellable();
  GSource* timer = g_timeout_source_new(kHandshakeMs);
  g_source_set_callback(
      timer, [](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(cancellable), g_object_unref);
  g_source_attach(timer, g_main_context_get_thread_default());
  GAsyncResultPtr res = co_await op;
  g_source_destroy(timer);
  g_source_unref(timer);
  GError* err = nullptr;
  GObjectPtr<GSocketConnection> conn(g_socket_client_connect_finish(cl, res.get(), &err));
  if (!conn) {
    if (err) g_error_free(err);
    co_return Handshake::unreachable;
  }
  // Where the path is shared (/tmp), another user can listen on it first: asking a stranger
  // for the window would end this start for nothing.
  if (peerUid(conn.get()) != static_cast<long long>(getuid())) {
    g_io_stream_close(G_IO_STREAM(conn.get()), nullptr, nullptr);
    co_return Handshake::foreign;
  }
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn.get()));
  gsize written = 0;
  bool ok = g_output_stream_write_all(out, "focus\n", 6, &written, nullptr, nullptr) &&
            g_output_stream_flush(out, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(conn.get()), nullptr, nullptr);
  co_return ok ? Handshake::sent : Handshake::unreachable;
}

// The lock file is ours to use only when this user owns it.
bool foreignLock(int fd) {
  struct stat st {};
  return fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid();
}

void runWithoutGuard(Guard& g, const std::string& path) {
  if (g.lockFd >= 0) {
    close(g.lockFd);
    g.lockFd = -1;
  }
  fprintf(stderr, "quenmarrow_vpn: %s belongs to another user; running without the single-instance guard\n",
          path.c_str());
}

}  // namespace

InstancePeer::InstancePeer(GObjectPtr<GSocketConnection> connection) : _connection(std::move(connection)) {}

Task<bool> InstancePeer::send(std::string line) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(_connection.get()));
  // The connection outlives the write even when the peer object is let go meanwhile.
  GObjectPtr<GSocketConnection> keep(G_SOCKET_CONNECTION(g_object_ref(_connection.get())));
  auto op = gioAwait([out, &line](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_output_stream_write_all_async(out, line.data(), line.size(), G_PRIORITY_DEFAULT, c, cb, ud);
  });
  GAsyncResultPtr res = co_await op;
  gsize written = 0;
  const bool ok = g_output_stream_write_all_finish(out, res.get(), &written, nullptr);
  if (!ok) _gone.set();
  co_return ok;
}

void InstancePeer::endReplies() {
  g_socket_shutdown(g_socket_connection_get_socket(_connection.get()), FALSE, TRUE, nullptr);
}

std::string defaultInstanceSocketPath() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/quenmarrow_vpn_instance.sock";
  return "/tmp/quenmarrow_vpn_instance-" + std::to_string(getuid()) + ".sock";
}

Task<bool> ensureSingleInstance(SingleInstanceOptions options) {
  Guard& g = guard();
  g.socketPath = options.socketPath;
  g.onFocus = options.onFocus;
  g.onCommand = options.onCommand;
  const std::string lockPath = options.socketPath + ".lock";

  for (int attempt = 0; attempt < options.maxAttempts; ++attempt) {
    // The lock decides who is the instance, so two starts that race never both bind, and
    // nobody deletes a socket that a live instance is serving.
    if (g.lockFd < 0) g.lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (g.lockFd >= 0 && foreignLock(g.lockFd)) {
      runWithoutGuard(g, lockPath);
      co_return true;
    }
    if (g.lockFd >= 0 && flock(g.lockFd, LOCK_EX | LOCK_NB) == 0) {
      unlink(options.socketPath.c_str());  // left over from an ended process
      if (bindAndListen(options.socketPath)) co_return true;
      flock(g.lockFd, LOCK_UN);
    } else {
      const Handshake answer = co_await sendFocus(options.socketPath);
      if (answer == Handshake::sent) co_return false;
      if (answer == Handshake::foreign) {
        runWithoutGuard(g, options.socketPath);
        co_return true;
      }
    }
    // The holder may still be starting up, or the path may be unusable: try again shortly.
    co_await sleepFor(100);
  }
  // Neither the instance nor the guard could be reached: run without it rather than not at all.
  co_return true;
}

Task<bool> reclaimSingleInstance() {
  Guard& g = guard();
  if (g.socketPath.empty()) co_return true;
  SingleInstanceOptions options;
  options.socketPath = g.socketPath;
  options.onFocus = g.onFocus;
  options.onCommand = g.onCommand;
  co_return co_await ensureSingleInstance(options);
}

void releaseSingleInstance() {
  Guard& g = guard();
  if (g.service) {
    g_socket_service_stop(g.service);
    g_socket_listener_close(G_SOCKET_LISTENER(g.service));
    g_object_unref(g.service);
    g.service = nullptr;
    unlink(g.socketPath.c_str());
  }
  // The peers still connected see their connection end.
  g.connections.reset();
  if (g.lockFd >= 0) {
    flock(g.lockFd, LOCK_UN);
    close(g.lockFd);
    g.lockFd = -1;
  }
}

}  // namespace qm
