/*
 * Runs the program as a child process and lets a test wait on it by iterating a GLib context. The
 * constructor spawns it with the write end of a pipe as its descriptor 7; waitForFirstFrame
 * gathers what arrives there in _readyText until a complete first-frame line is in it, and
 * waitForExit turns the way the child ended into one number. Each wait that has to block builds a
 * ProgramEvents, whose sources set flags that the loop checks after every iteration. The free
 * functions run outside tools synchronously on a window given by its X id.
 */
#include "tests/support/app_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <memory>
#include <sstream>

#include <glib-unix.h>

namespace qm::test {
namespace {

// Appends what `fd` (non-blocking) holds now; false once it reached its end or failed.
bool readAvailable(int fd, std::string& text) {
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
      continue;
    }
    // Zero means that every write end is closed. EAGAIN means drained for now, and after EINTR the
    // bytes still in the pipe keep it readable, so a watching source fires again.
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

// What a wait for the program reacts to, as sources on the waiting context: its end (as
// GSubprocess reports it), data on its ready descriptor, and the deadline. Nothing is polled.
class ProgramEvents {
 public:
  ProgramEvents(GMainContext* ctx, GSubprocess* proc, unsigned ms) : _ctx(ctx), _end(std::make_shared<bool>(false)) {
    _deadline = g_timeout_source_new(ms);
    g_source_set_callback(_deadline, &ProgramEvents::setFlag, &_timedOut, nullptr);
    g_source_attach(_deadline, _ctx);
    _cancel = g_cancellable_new();
    // The answer comes on the thread-default context of this call, and maybe only after this
    // wait is over (cancelled): the flag it sets lives as long as the call.
    g_main_context_push_thread_default(_ctx);
    // The heap-allocated shared_ptr is a second owner of the flag; onEnd deletes it, also when the
    // call was cancelled.
    g_subprocess_wait_async(proc, _cancel, &ProgramEvents::onEnd, new std::shared_ptr<bool>(_end));
    g_main_context_pop_thread_default(_ctx);
  }
  // The deadline and reader sources hold raw pointers to _timedOut and _target, so they must be
  // destroyed with this object, or a later iteration of the context would write into dead memory.
  ~ProgramEvents() {
    // A source that ended itself (the deadline, the descriptor's end) is destroyed already.
    for (GSource* s : {_reader, _deadline}) {
      // _reader stays null in a wait that never calls read(), such as waitForExit.
      if (!s) continue;
      if (!g_source_is_destroyed(s)) g_source_destroy(s);
      g_source_unref(s);
    }
    g_cancellable_cancel(_cancel);
    g_object_unref(_cancel);
  }
  ProgramEvents(const ProgramEvents&) = delete;
  ProgramEvents& operator=(const ProgramEvents&) = delete;

  // Whenever `fd` has data, appends it to `text`; stops watching at the descriptor's end.
  void read(int fd, std::string* text) {
    // Kept as a member because the callback uses it long after read() has returned. `text` must
    // outlive this object; call read() at most once per object.
    _target = Target{fd, text};
    _reader = g_unix_fd_source_new(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(_reader, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer p) -> gboolean {
                            auto* t = static_cast<Target*>(p);
                            return readAvailable(t->fd, *t->text) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                          }),
                          &_target, nullptr);
    g_source_attach(_reader, _ctx);
  }
  bool ended() const { return *_end; }
  bool timedOut() const { return _timedOut; }
  // Blocks until some source is dispatched, which may be one of the test's own, so callers check
  // their conditions again after each call. The deadline source bounds the whole wait.
  void next() { g_main_context_iteration(_ctx, TRUE); }

 private:
  struct Target {
    int fd = -1;
    std::string* text = nullptr;
  };
  static gboolean setFlag(gpointer p) {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }
  static void onEnd(GObject* proc, GAsyncResult* result, gpointer p) {
    auto* end = static_cast<std::shared_ptr<bool>*>(p);
    GError* err = nullptr;
    // A cancelled wait finishes with an error, so the flag is set only by a real end of the
    // program.
    if (g_subprocess_wait_finish(G_SUBPROCESS(proc), result, &err)) **end = true;
    if (err) g_error_free(err);
    delete end;
  }

  GMainContext* _ctx;
  std::shared_ptr<bool> _end;
  bool _timedOut = false;
  GSource* _deadline = nullptr;
  GCancellable* _cancel = nullptr;
  GSource* _reader = nullptr;
  Target _target;
};

}  // namespace

AppProcess::AppProcess(std::vector<std::string> args, std::map<std::string, std::string> env) {
  int fds[2];
  // If no pipe can be made, _proc stays null and _readyFd -1, and both waits return nullopt at
  // once.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  _readyFd = fds[0];
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // The launcher owns fds[1] from here on, so it must not be closed in this method.
  g_subprocess_launcher_take_fd(launcher, fds[1], 7);
  g_subprocess_launcher_setenv(launcher, "QUENMARROW_READY_FD", "7", TRUE);
  for (auto& [k, v] : env) {
    if (v.empty())
      g_subprocess_launcher_unsetenv(launcher, k.c_str());
    else
      g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  }
  // Holds borrowed pointers into `program` and `args`, which both live past the spawn.
  std::vector<const char*> argv;
  std::string program = std::string(QM_BINARY_DIR) + "/quenmarrow_vpn";
  argv.push_back(program.c_str());
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* err = nullptr;
  _proc = g_subprocess_launcher_spawnv(launcher, argv.data(), &err);
  if (err) {
    ADD_FAILURE() << "cannot start the program: " << err->message;
    g_error_free(err);
  }
  // Also closes the test's copy of the write end. Were it left open, the pipe would never report
  // its end after the child exits.
  g_object_unref(launcher);
  // Without this the loop in readAvailable would block in read() once the pipe is empty, and the
  // deadline could not fire.
  fcntl(_readyFd, F_SETFL, O_NONBLOCK);
}

AppProcess::~AppProcess() {
  if (_proc) {
    if (running()) {
      g_subprocess_force_exit(_proc);
      // Waits for the kill to take effect, so the child is gone before the next test starts.
      g_subprocess_wait(_proc, nullptr, nullptr);
    }
    g_object_unref(_proc);
  }
  if (_readyFd >= 0) close(_readyFd);
}

bool AppProcess::running() const {
  if (!_proc) return false;
  // GSubprocess gives a null identifier once it has seen the child end.
  const char* id = g_subprocess_get_identifier(_proc);
  return id != nullptr;
}

int AppProcess::pid() const {
  const char* id = _proc ? g_subprocess_get_identifier(_proc) : nullptr;
  return id ? atoi(id) : -1;
}

// Only sends the signal; use waitForExit to see the result.
void AppProcess::terminate() {
  if (running()) g_subprocess_send_signal(_proc, SIGTERM);
}

std::optional<unsigned long> AppProcess::waitForFirstFrame(GMainContext* ctx, unsigned ms) {
  auto frame = [this]() -> std::optional<unsigned long> {
    // The number counts only once its newline is there, since a read may split the line:
    // "first-frame 41" gives nothing yet, while "first-frame 4194311\n" gives 4194311, read after
    // the 12 characters of the prefix.
    auto pos = _readyText.find("first-frame ");
    if (pos != std::string::npos && _readyText.find('\n', pos) != std::string::npos)
      return std::stoul(_readyText.substr(pos + 12));
    return std::nullopt;
  };
  if (!_proc || _readyFd < 0) return std::nullopt;
  // _readyText outlives the call, so a second call finds the line already there and returns
  // without waiting.
  if (!frame()) {
    ProgramEvents events(ctx, _proc, ms);
    events.read(_readyFd, &_readyText);
    while (!frame() && !events.ended() && !events.timedOut()) events.next();
  }
  // A line written just before the end is still in the pipe.
  if (!frame()) readAvailable(_readyFd, _readyText);
  return frame();
}

std::optional<int> AppProcess::waitForExit(GMainContext* ctx, unsigned ms) {
  if (!_proc) return std::nullopt;
  if (running()) {
    ProgramEvents events(ctx, _proc, ms);
    while (!events.ended() && !events.timedOut()) events.next();
  }
  // The deadline passed; the program is left running.
  if (running()) return std::nullopt;
  if (g_subprocess_get_if_exited(_proc)) return g_subprocess_get_exit_status(_proc);
  // Death by a signal follows the shell's convention: SIGTERM, 15, gives 143.
  return 128 + g_subprocess_get_term_sig(_proc);
}

// Blocks without iterating the test's main context, so no callbacks of the test run meanwhile.
std::string commandOutput(const std::vector<std::string>& argv, int* exitCode) {
  std::vector<const char*> a;
  for (auto& s : argv) a.push_back(s.c_str());
  a.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* err = nullptr;
  g_spawn_sync(nullptr, const_cast<gchar**>(a.data()), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
               nullptr, nullptr, &out, nullptr, &status, &err);
  if (err) g_error_free(err);
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string r = out ? out : "";
  g_free(out);
  return r;
}

std::optional<WindowGeometry> windowGeometry(unsigned long xid) {
  int rc = 0;
  std::string out = commandOutput({"xwininfo", "-id", std::to_string(xid)}, &rc);
  if (rc != 0) return std::nullopt;
  WindowGeometry g;
  std::istringstream in(out);
  std::string line;
  // Takes the number after the first colon; stoi skips the spaces, so "  Width: 800" gives 800.
  auto num = [](const std::string& l) { return std::stoi(l.substr(l.find(':') + 1)); };
  while (std::getline(in, line)) {
    if (line.find("Absolute upper-left X:") != std::string::npos) g.x = num(line);
    if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = num(line);
    if (line.find("  Width:") != std::string::npos) g.width = num(line);
    if (line.find("  Height:") != std::string::npos) g.height = num(line);
    if (line.find("Map State: IsViewable") != std::string::npos) g.viewable = true;
  }
  return g;
}

std::string windowProperty(unsigned long xid, const std::string& property) {
  return commandOutput({"xprop", "-id", std::to_string(xid), property});
}

bool sendDeleteWindow(unsigned long xid) {
  // With an empty event mask the X server delivers the event to the client that created the
  // window. The id is passed in decimal, as int() expects.
  std::string script =
      "import sys\n"
      "from Xlib import display, X, protocol\n"
      "d = display.Display()\n"
      "w = d.create_resource_object('window', int(sys.argv[1]))\n"
      "wmp = d.intern_atom('WM_PROTOCOLS'); wdw = d.intern_atom('WM_DELETE_WINDOW')\n"
      "ev = protocol.event.ClientMessage(window=w, client_type=wmp, data=(32, [wdw, X.CurrentTime, 0, 0, 0]))\n"
      "w.send_event(ev, event_mask=X.NoEventMask)\n"
      "d.flush()\n";
  int rc = 0;
  commandOutput({"/usr/bin/python3", "-c", script, std::to_string(xid)}, &rc);
  // True does not mean that the window closed; the program may refuse or answer later.
  return rc == 0;
}

}  // namespace qm::test
