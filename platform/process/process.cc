#include "platform/process/process.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <memory>

#include "platform/async/gio_bridge.h"

namespace qm {
namespace {

struct ArgvHolder {
  std::vector<const char*> ptrs;
  explicit ArgvHolder(const std::vector<std::string>& argv) {
    for (const auto& a : argv) ptrs.push_back(a.c_str());
    ptrs.push_back(nullptr);
  }
};

std::string programName(const std::vector<std::string>& argv) { return argv.empty() ? "" : argv.front(); }

[[noreturn]] void throwCannotStart(const std::vector<std::string>& argv, GError* err) {
  std::string msg = programName(argv) + ": cannot be started: " + (err ? err->message : "unknown error");
  if (err) g_error_free(err);
  throw ProcessError(msg);
}

std::string toText(GBytes* bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

Task<ProcessResult> run(std::vector<std::string> argv) {
  if (argv.empty()) throw ProcessError("cannot start a program without a name");
  ArgvHolder args(argv);
  GError* err = nullptr;
  GObjectPtr<GSubprocess> proc(g_subprocess_newv(
      args.ptrs.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &err));
  if (!proc) throwCannotStart(argv, err);

  GSubprocess* p = proc.get();
  auto op = gioAwait([p](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_subprocess_communicate_async(p, nullptr, c, cb, ud);
  });
  GAsyncResultPtr res = co_await op;

  GBytes* out = nullptr;
  GBytes* errBytes = nullptr;
  if (!g_subprocess_communicate_finish(p, res.get(), &out, &errBytes, &err)) {
    std::string msg = programName(argv) + ": " + (err ? err->message : "output could not be read");
    if (err) g_error_free(err);
    throw ProcessError(msg);
  }
  ProcessResult result;
  result.stdoutText = toText(out);
  result.stderrText = toText(errBytes);
  if (out) g_bytes_unref(out);
  if (errBytes) g_bytes_unref(errBytes);
  // communicate_async finishes when both pipes close; the exit status may come later.
  {
    auto wait = gioAwait([p](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
      g_subprocess_wait_async(p, c, cb, ud);
    });
    GAsyncResultPtr w = co_await wait;
    g_subprocess_wait_finish(p, w.get(), nullptr);
  }
  if (g_subprocess_get_if_exited(p)) {
    result.exitCode = g_subprocess_get_exit_status(p);
  } else if (g_subprocess_get_if_signaled(p)) {
    result.exitCode = 128 + g_subprocess_get_term_sig(p);
  } else {
    result.exitCode = -1;
  }
  co_return result;
}

void startDetached(const std::vector<std::string>& argv, const std::vector<int>& passFds) {
  if (argv.empty()) throw ProcessError("cannot start a program without a name");
  ArgvHolder args(argv);
  GError* err = nullptr;
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  // The new process must not keep this one's descriptors (the single-instance socket), except
  // those asked for. The launcher owns and closes what it is given: it gets copies.
  for (int fd : passFds) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) g_subprocess_launcher_take_fd(launcher.get(), copy, fd);
  }
  // A session of its own: closing the terminal this process was started from hangs up its
  // session and process group, which must not end the process that replaces it.
  g_subprocess_launcher_set_child_setup(
      launcher.get(), [](gpointer) { setsid(); }, nullptr, nullptr);
  GObjectPtr<GSubprocess> proc(g_subprocess_launcher_spawnv(launcher.get(), args.ptrs.data(), &err));
  if (!proc) throwCannotStart(argv, err);
}

}  // namespace qm
