#include "tests/support/app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <sstream>

namespace qm::test {

AppProcess::AppProcess(std::vector<std::string> args, std::map<std::string, std::string> env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  readyFd_ = fds[0];
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_take_fd(launcher, fds[1], 7);
  g_subprocess_launcher_setenv(launcher, "QUENMARROW_READY_FD", "7", TRUE);
  for (auto& [k, v] : env) {
    if (v.empty())
      g_subprocess_launcher_unsetenv(launcher, k.c_str());
    else
      g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
  }
  std::vector<const char*> argv;
  std::string program = std::string(QM_BINARY_DIR) + "/quenmarrow_vpn";
  argv.push_back(program.c_str());
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* err = nullptr;
  proc_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &err);
  if (err) {
    ADD_FAILURE() << "cannot start the program: " << err->message;
    g_error_free(err);
  }
  g_object_unref(launcher);
  fcntl(readyFd_, F_SETFL, O_NONBLOCK);
}

AppProcess::~AppProcess() {
  if (proc_) {
    if (running()) {
      g_subprocess_force_exit(proc_);
      g_subprocess_wait(proc_, nullptr, nullptr);
    }
    g_object_unref(proc_);
  }
  if (readyFd_ >= 0) close(readyFd_);
}

bool AppProcess::running() const {
  if (!proc_) return false;
  const char* id = g_subprocess_get_identifier(proc_);
  return id != nullptr;
}

int AppProcess::pid() const {
  const char* id = proc_ ? g_subprocess_get_identifier(proc_) : nullptr;
  return id ? atoi(id) : -1;
}

void AppProcess::terminate() {
  if (running()) g_subprocess_send_signal(proc_, SIGTERM);
}

std::optional<unsigned long> AppProcess::waitForFirstFrame(GMainContext* ctx, unsigned ms) {
  gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
  while (g_get_monotonic_time() < deadline) {
    char buf[128];
    ssize_t n = read(readyFd_, buf, sizeof buf);
    if (n > 0) readyText_.append(buf, size_t(n));
    auto pos = readyText_.find("first-frame ");
    if (pos != std::string::npos && readyText_.find('\n', pos) != std::string::npos)
      return std::stoul(readyText_.substr(pos + 12));
    if (!running()) return std::nullopt;
    g_main_context_iteration(ctx, FALSE);
    g_usleep(5000);
  }
  return std::nullopt;
}

std::optional<int> AppProcess::waitForExit(GMainContext* ctx, unsigned ms) {
  gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
  while (g_get_monotonic_time() < deadline) {
    if (!running()) {
      if (g_subprocess_get_if_exited(proc_)) return g_subprocess_get_exit_status(proc_);
      return 128 + g_subprocess_get_term_sig(proc_);
    }
    // g_subprocess notices the exit from the GLib worker; the identifier goes away then.
    g_main_context_iteration(ctx, FALSE);
    g_usleep(5000);
  }
  return std::nullopt;
}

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
  return rc == 0;
}

}  // namespace qm::test
