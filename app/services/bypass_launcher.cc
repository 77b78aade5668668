/*
 * Moves its own process into a fresh systemd scope, has the root helper exempt the slice, then
 * forks the program and waits for it. The order in run() carries the design: a child inherits its
 * parent's cgroup at fork, so the move must be finished first, and the exemption must be in place
 * before the program can open a connection. startScope() and exemptSlice() return an error text,
 * where empty means success. run() reports the first failure on standard error and stops there,
 * without starting the program.
 */
#include "app/services/bypass_launcher.h"

#include <gio/gio.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/bypass_cgroup.h"
#include "base/text.h"
#include "platform/system/system_paths.h"

namespace qm {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";

// One unbuffered write for the whole line, so nothing sits in a stdio buffer to be duplicated when
// run() forks.
void say(const std::string& line) {
  const std::string text = std::string(BypassLauncher::kLinePrefix) + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// A relative path counts as unset, and unavailableReason() then reports that there is no user
// manager.
std::string runtimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir && *dir == '/' ? dir : "";
}

// Someone listens on the socket at `path`: a manager that died leaves its socket files behind.
bool listening(const std::string& path) {
  sockaddr_un address{};
  // The terminating zero must fit too, hence >=: with Linux's 108-byte field the longest path is
  // 107 bytes.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, because unavailableReason() may run on the main loop and must not wait for a
  // busy listener.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // EAGAIN on a Unix socket means the listener's queue is full, so somebody is there. A socket
  // file left by a dead process refuses the connection instead.
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                        errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return answered;
}

// This process's place in the unified hierarchy ("/user.slice/…"), from /proc/self/cgroup.
std::string ownCgroup() {
  // Version 1 hierarchies have lines of their own here; the unified one has number 0 and no
  // controller names, as in "0::/user.slice/x", which gives "/user.slice/x".
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

// The name must be new, as systemd refuses a transient unit whose name is already loaded. The
// random part is padded to eight digits, 9c3f2 becoming 0009c3f2, and the ninth byte holds the
// terminating zero.
std::string unitName() {
  std::random_device random;
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  return "quenmarrow_vpn_app_" + std::to_string(::getpid()) + "_" + suffix + ".scope";
}

// Asks the user's manager for the scope around this process; an error text, or empty.
std::string startScope(const std::string& unit, const std::string& description) {
  GError* error = nullptr;
  const std::string address = "unix:path=" + runtimeDir() + "/bus";
  // A private connection, which this function closes itself. The message-bus flag makes GIO send
  // the Hello that a bus demands before it passes on other calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
  // A scope starts no process of its own but adopts existing ones, so this process names itself.
  const guint32 pid = static_cast<guint32>(::getpid());
  g_variant_builder_add(&properties, "(sv)", "PIDs", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, &pid, 1, sizeof pid));
  g_variant_builder_add(&properties, "(sv)", "Slice", g_variant_new_string(std::string(bypass_cgroup::kSlice).c_str()));
  g_variant_builder_add(&properties, "(sv)", "Description", g_variant_new_string(description.c_str()));
  // Gone from the manager as soon as its last process ends, failed or not.
  g_variant_builder_add(&properties, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
  // Building the tuple consumes the builder and the floating values in it, and the call below
  // consumes the tuple, so none of them is released here. The empty array at the end stands for
  // auxiliary units, of which there are none.
  GVariant* parameters =
      g_variant_new("(ssa(sv)@a(sa(sv)))", unit.c_str(), "fail", &properties,
                    g_variant_new_array(G_VARIANT_TYPE("(sa(sv))"), nullptr, 0));
  GVariant* reply = g_dbus_connection_call_sync(bus, kSystemd, "/org/freedesktop/systemd1",
                                                "org.freedesktop.systemd1.Manager", "StartTransientUnit", parameters,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  std::string text;
  if (reply) {
    g_variant_unref(reply);
  } else {
    // Removes the "GDBus.Error:…" name that GIO puts in front, since this text ends up before the
    // user.
    g_dbus_error_strip_remote_error(error);
    text = error->message;
    g_error_free(error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return text;
}

// The manager moves the process when its job runs, a moment after the call returns.
bool waitUntilIn(const std::string& cgroup) {
  // The steady clock keeps a change of the system time from stretching or cutting the ten seconds.
  // The place is read again about every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ownCgroup() != cgroup) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_usleep(10 * 1000);
  }
  return true;
}

// `pkexec tunnel_helper apps UID PATH`: an error line, or empty.
std::string exemptSlice(const std::string& helpersDir, uid_t uid, const std::string& path) {
  // `helper` and `uidText` are named variables because `argv` holds bare pointers into them until
  // the spawn returns.
  const std::string helper = helpersDir + "/tunnel_helper";
  const std::string uidText = std::to_string(uid);
  const char* argv[] = {"pkexec", helper.c_str(), "apps", uidText.c_str(), path.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Blocks until pkexec ends, including any time the user spends on its password prompt. False
  // here means that pkexec could not be run; the helper's own failure shows in `status`.
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                    &status, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  std::string stderrText = err ? err : "";
  g_free(out);
  g_free(err);
  // Warnings on standard error are ignored when the exit status is 0.
  if (g_spawn_check_wait_status(status, nullptr)) return {};
  std::string last;
  text::LineReader lines(stderrText);
  for (std::string_view line; lines.next(line);)
    if (!text::trimmed(line).empty()) last = std::string(text::trimmed(line));
  // A helper that fails silently must still yield some text, because run() takes an empty one for
  // success.
  return last.empty() ? "tunnel_helper ended with status " + std::to_string(WEXITSTATUS(status)) : last;
}

}  // namespace

std::optional<std::string> BypassLauncher::unavailableReason() {
  struct statfs fs {};
  // Where version 1 hierarchies are in use, another kind of file system is mounted at this root
  // and the magic number differs. Both sides are cast because the type of f_type varies between
  // architectures.
  if (::statfs(std::string(bypass_cgroup::kCgroupRoot).c_str(), &fs) != 0 ||
      static_cast<unsigned long>(fs.f_type) != static_cast<unsigned long>(CGROUP2_SUPER_MAGIC))
    return std::string(bypass_texts::kNoCgroup2);
  const std::string runtime = runtimeDir();
  // The manager answers on its own socket; the bus is where it takes the call.
  if (runtime.empty() || !listening(runtime + "/systemd/private") || !listening(runtime + "/bus"))
    return std::string(bypass_texts::kNoUserManager);
  return std::nullopt;
}

// The "--" keeps the program's options apart from ours: {"foo", "-v"} becomes this executable,
// --without-vpn, --, foo, -v.
std::vector<std::string> BypassLauncher::selfCommand(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {executablePath(), "--without-vpn", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

int BypassLauncher::run(const std::vector<std::string>& command, const std::string& helpersDir) {
  // A usage error gives 2, apart from the 1 for a launch that failed.
  if (command.empty()) {
    say("использование: quenmarrow-vpn --without-vpn -- КОМАНДА [АРГУМЕНТЫ…]");
    return 2;
  }
  if (const std::optional<std::string> reason = unavailableReason()) {
    say(*reason);
    return 1;
  }
  const uid_t uid = ::getuid();
  const std::string slice = bypass_cgroup::slicePath(uid);
  const std::string unit = unitName();
  if (const std::string failed = startScope(unit, "Quenmarrow VPN: " + command[0] + " без VPN"); !failed.empty()) {
    say("пользовательский менеджер systemd не создал область для программы: " + failed);
    return 1;
  }
  // Compared as exact text with the line from /proc/self/cgroup, so it needs the leading slash
  // that `slice` lacks.
  const std::string expected = "/" + slice + "/" + unit;
  if (!waitUntilIn(expected)) {
    say("программа не попала в свою область " + expected + " (она в " + ownCgroup() + ")");
    return 1;
  }
  // Called only once this process sits in the slice, so the cgroup whose path the helper receives
  // already exists.
  if (const std::string failed = exemptSlice(helpersDir, uid, slice); !failed.empty()) {
    say("обход VPN не включён: " + failed);
    return 1;
  }

  // Taken after the helper has finished, so time spent at a password prompt does not count towards
  // the program's running time.
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    say(std::string("не удалось запустить программу: ") + std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails, as success replaces this process image. The child then
    // leaves with 127, the shell's status for a command not found, through _exit, which skips the
    // exit handlers copied from the parent.
    const std::string line = std::string(kLinePrefix) + "не удалось запустить " + command[0] + ": " +
                             std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the program is still running; the wait is then simply
  // repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool atOnce = std::chrono::steady_clock::now() - started < std::chrono::seconds(kAtOnceSeconds);
  // Only a quick exit with status 0 looks like a hand-over; a quick failure is left to the
  // program's own messages and status. BypassApps::launch() searches this line for kCloseFirst, so
  // that text has to stay in it.
  if (atOnce && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    say(std::string("программа сразу завершилась; если она лишь передала окно уже запущенной копии, та работает "
                    "через VPN. ") + bypass_texts::kCloseFirst);
  // The shell's convention for a program ended by a signal: SIGTERM, 15, gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace qm
