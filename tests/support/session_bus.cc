/*
 * Runs a message bus and a tray watcher as child processes and talks to the bus over a separate
 * connection. The environment ties them together: PrivateSessionBus sets the address variable, the
 * watcher inherits it when spawned and BusClient reads it, so a session bus must be in place
 * before the other two are built. Set-up and tear-down block, while BusClient::call and property
 * suspend. Failures throw std::runtime_error with GLib's message.
 */
#include "tests/support/session_bus.h"

#include <signal.h>
#include <sys/prctl.h>

#include <stdexcept>
#include <vector>

#include "platform/async/gio_bridge.h"

namespace qm::test {
namespace {

// Frees err, so the caller's pointer is dead afterwards. Null is accepted because a stream that
// merely ends sets no error.
std::string takeError(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// Children of a test die with it, even when the test process is killed or crashes.
GSubprocess* spawnChild(const std::vector<const char*>& argv, GSubprocessFlags flags, GError** err) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  // The hook runs in the child between fork and exec, and the setting survives the exec. Linux
  // ties it to the thread that forked, so the child is also signalled when that thread ends.
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
  // spawnv finds the end of the arguments by a null pointer, which callers leave out.
  std::vector<const char*> args = argv;
  args.push_back(nullptr);
  GSubprocess* proc = g_subprocess_launcher_spawnv(launcher, args.data(), err);
  g_object_unref(launcher);
  return proc;
}

// A session bus without service activation: nothing (a keyring, a portal) starts behind a
// test's back, and a name is owned only by what the test started.
const char* kBusConfig = R"XML(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)XML";

}  // namespace

PrivateSessionBus::PrivateSessionBus(GBusType type)
    : _type(type), _variable(type == G_BUS_TYPE_SYSTEM ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS") {
  GError* err = nullptr;
  writeFile(_dir / "bus.conf", kBusConfig);
  const std::string configArg = "--config-file=" + (_dir / "bus.conf");
  // The daemon's complaint about its fd limit is noise in a sandbox.
  _daemon = spawnChild(
      {"dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--print-address=1"},
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &err);
  if (!_daemon) throw std::runtime_error("dbus-daemon: " + takeError(err));
  GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(_daemon));
  gsize length = 0;
  // Blocks until the daemon prints its address, so this is also the wait for start-up.
  char* line = g_data_input_stream_read_line_utf8(lines, &length, nullptr, &err);
  g_object_unref(lines);
  if (!line) {
    g_subprocess_force_exit(_daemon);
    throw std::runtime_error("dbus-daemon gave no address: " + takeError(err));
  }
  _address = line;
  g_free(line);
  // Copied before g_setenv can invalidate the pointer; the flag tells an unset variable from an
  // empty one.
  if (const char* old = g_getenv(_variable)) {
    _hadOldAddress = true;
    _oldAddress = old;
  }
  g_setenv(_variable, _address.c_str(), TRUE);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The process's bus connection would otherwise end the process (SIGTERM) when the daemon goes.
  if (GDBusConnection* shared = g_bus_get_sync(_type, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  // Restored only after the lookup above, which connects if the process has no shared connection
  // yet and so still needs this daemon's address.
  if (_hadOldAddress)
    g_setenv(_variable, _oldAddress.c_str(), TRUE);
  else
    g_unsetenv(_variable);
  if (_daemon) {
    g_subprocess_send_signal(_daemon, SIGTERM);
    g_subprocess_wait(_daemon, nullptr, nullptr);
    g_object_unref(_daemon);
  }
}

FakeSniWatcher::FakeSniWatcher(bool hostRegistered) {
  const std::string script = std::string(QM_FAKES_DIR) + "/sni_watcher.py";
  const std::string logPath = _dir / "watcher.log";
  writeFile(logPath, "");
  std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), "--log", logPath.c_str()};
  if (!hostRegistered) argv.push_back("--no-host");
  GError* err = nullptr;
  _proc = spawnChild(argv, G_SUBPROCESS_FLAGS_NONE, &err);
  if (!_proc) throw std::runtime_error("sni_watcher.py: " + takeError(err));
  // Set-up may block: nothing of the test runs yet.
  for (int i = 0; i < 1000 && count("READY") == 0; ++i) g_usleep(10 * 1000);
  // The loop allows 1000 sleeps of 10 ms, about 10 seconds, and ends alike on success and on
  // giving up, hence the second look.
  if (count("READY") == 0) {
    // A constructor that throws gets no destructor call, so the child is ended here.
    stop();
    throw std::runtime_error("the fake watcher did not come up: " + log());
  }
}

FakeSniWatcher::~FakeSniWatcher() { stop(); }

void FakeSniWatcher::stop() {
  if (!_proc) return;
  g_subprocess_send_signal(_proc, SIGTERM);
  g_subprocess_wait(_proc, nullptr, nullptr);
  g_object_unref(_proc);
  // Makes a later call, such as the destructor's, do nothing.
  _proc = nullptr;
}

std::string FakeSniWatcher::log() const { return readFile(_dir / "watcher.log"); }

int FakeSniWatcher::count(const std::string& line) const {
  int n = 0;
  std::string text = log();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // The whole line must match: a log of "READY" and "READY 2" counts 1 for "READY". A last line
    // without a newline is compared too.
    if (text.compare(pos, end - pos, line) == 0 && end - pos == line.size()) ++n;
    pos = end + 1;
  }
  return n;
}

BusClient::BusClient() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) throw std::runtime_error("no session bus address");
  GError* err = nullptr;
  // A new connection, not the process-wide one g_bus_get_sync shares; the message bus flag makes
  // it register and get its own unique name.
  _conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!_conn) throw std::runtime_error("bus client: " + takeError(err));
}

BusClient::~BusClient() {
  if (_conn) {
    g_dbus_connection_close_sync(_conn, nullptr, nullptr);
    g_object_unref(_conn);
  }
}

Task<Variant> BusClient::call(std::string dest, std::string path, std::string iface, std::string method,
                              GVariant* params) {
  // Turns a floating reference into a full one that `hold` releases on return and on a throw
  // alike.
  GVariant* owned = params ? g_variant_ref_sink(params) : nullptr;
  Variant hold(owned);
  GDBusConnection* conn = _conn;
  auto starter = [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_dbus_connection_call(conn, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(),
                           owned ? g_variant_ref(owned) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, c,
                           cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(conn, res.get(), &err);
  if (!reply) throw std::runtime_error(method + ": " + takeError(err));
  co_return Variant(reply);
}

Task<Variant> BusClient::property(std::string dest, std::string path, std::string iface, std::string name) {
  GVariant* params = g_variant_new("(ss)", iface.c_str(), name.c_str());
  Variant reply = co_await call(dest, path, "org.freedesktop.DBus.Properties", "Get", params);
  GVariant* value = nullptr;
  // Get answers with a one-element tuple around a variant; "v" unpacks both and gives a new
  // reference, so the value outlives the reply.
  g_variant_get(reply.get(), "(v)", &value);
  co_return Variant(value);
}

bool BusClient::nameHasOwner(const std::string& name) {
  GError* err = nullptr;
  // Blocks this thread without running its loop, so a call like this to an object the same loop
  // serves would only time out.
  GVariant* reply = g_dbus_connection_call_sync(
      _conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) throw std::runtime_error("NameHasOwner: " + takeError(err));
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

void DefaultContextLoopTest::SetUp() {
  _ctx = g_main_context_ref(g_main_context_default());
  g_main_context_push_thread_default(_ctx);
}

}  // namespace qm::test
