#include "app/cli/command_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "app/cli/status_report.h"
#include "app/instance_message.h"
#include "app/services/bypass_launcher.h"
#include "app/single_instance.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/net/link_watch.h"
#include "platform/preferences/json_preferences_store.h"
#include "platform/system/system_paths.h"

namespace qm::cli {
namespace {

constexpr const char* kProgram = "quenmarrow-vpn";
constexpr const char* kInterface = "quenmarrow_vpn";
constexpr const char* kStaleNote = "Список серверов сохранён при последней загрузке и может быть устаревшим";
constexpr const char* kForeignInstance = "клиент на этом сокете запущен другим пользователем";
// How long a client started here may take to listen (a loaded machine, a sanitizer build).
constexpr int kStartLimitMs = 60000;

int fail(int status, const std::string& reason) {
  std::string line = reason;
  for (char& c : line)
    if (c == '\n') c = ' ';
  fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  return status;
}

void printLine(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Runs a task of the application's on this thread's loop until it ends.
template <typename T>
T runToEnd(Task<T> task) {
  task.start();
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
  return task.result();
}

// ---- the running client, over its socket -----------------------------------------------------

enum class Reach { running, absent, foreign };

struct Contact {
  Reach reach = Reach::absent;
  int fd = -1;
};

Contact contact(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return close(fd), Contact{};
  memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    close(fd);
    // Refused by the file's mode: somebody else's socket.
    return {error == EACCES || error == EPERM ? Reach::foreign : Reach::absent, -1};
  }
  // Never tell a stranger's process what to do, nor believe what it says.
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != getuid()) {
    close(fd);
    return {Reach::foreign, -1};
  }
  return {Reach::running, fd};
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The client's replies, one line each, as they come: a blocking read, so a follower sleeps
// until the client speaks.
class Replies {
 public:
  explicit Replies(int fd) : _fd(fd) {}
  ~Replies() { close(_fd); }
  std::optional<nlohmann::json> next() {
    while (true) {
      const size_t end = _buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = _buffer.substr(0, end);
        _buffer.erase(0, end + 1);
        nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
        if (reply.is_object()) return reply;
        return nlohmann::json::object({{"ok", false}, {"exit", kExitFailed}, {"error", "неверный ответ клиента"}});
      }
      char chunk[4096];
      const ssize_t n = read(_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      _buffer.append(chunk, static_cast<size_t>(n));
      if (_buffer.size() > (1u << 20)) return std::nullopt;  // no reply of ours is this long
    }
  }

 private:
  int _fd;
  std::string _buffer;
};

// A refusal's exit status and line; nothing for a reply that went through.
std::optional<int> refusal(const nlohmann::json& reply) {
  if (reply.value("ok", false)) return std::nullopt;
  const int status = reply.contains("exit") && reply["exit"].is_number_integer() ? reply["exit"].get<int>() : kExitFailed;
  const std::string text = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                                  : "неверный ответ клиента";
  return fail(status == kExitDone ? kExitFailed : status, text);
}

int printStatus(const nlohmann::json& reply, bool json) {
  try {
    const StatusReport report = statusFromJson(reply.at("status"));
    printLine(json ? toJson(report).dump() : statusLine(report));
    return kExitDone;
  } catch (const nlohmann::json::exception&) {
    return fail(kExitFailed, "неверный ответ клиента");
  }
}

int printServers(const nlohmann::json& reply, bool json) {
  try {
    const bool stale = reply.at("stale").get<bool>();
    if (json) {
      nlohmann::ordered_json out;
      out["servers"] = reply.at("servers");
      out["stale"] = stale;
      printLine(out.dump());
    } else {
      for (const auto& s : reply.at("servers"))
        printLine(std::string(s.at("selected").get<bool>() ? "* " : "  ") + std::to_string(s.at("id").get<int64_t>()) +
                  "\t" + s.at("name").get<std::string>());
    }
    if (stale) fprintf(stderr, "%s: %s\n", kProgram, kStaleNote);
    return kExitDone;
  } catch (const nlohmann::json::exception&) {
    return fail(kExitFailed, "неверный ответ клиента");
  }
}

int ask(int fd, const Command& command, const InstanceRequest& request) {
  Replies replies(fd);
  if (!writeAll(fd, encodeInstanceRequest(request))) return fail(kExitFailed, "клиент не принял команду");
  if (command.kind == Command::Kind::status && command.follow) {
    while (auto reply = replies.next()) {
      if (auto status = refusal(*reply)) return *status;
      if (printStatus(*reply, command.json) != kExitDone) return kExitFailed;
    }
    return fail(kExitFailed, "клиент завершил работу");
  }
  std::optional<nlohmann::json> reply = replies.next();
  if (!reply) return fail(kExitFailed, "клиент закрыл соединение, не ответив");
  if (auto status = refusal(*reply)) return *status;
  if (command.kind == Command::Kind::servers) return printServers(*reply, command.json);
  return printStatus(*reply, command.json);
}

InstanceRequest requestFor(const Command& command) {
  InstanceRequest request;
  switch (command.kind) {
    case Command::Kind::status: request.kind = command.follow ? InstanceRequest::Kind::follow : InstanceRequest::Kind::status; break;
    case Command::Kind::connect: request.kind = InstanceRequest::Kind::connect; break;
    case Command::Kind::disconnect: request.kind = InstanceRequest::Kind::disconnect; break;
    case Command::Kind::servers: request.kind = InstanceRequest::Kind::servers; break;
    default: break;
  }
  request.server = command.server.value_or("");
  request.wait = !command.noWait;
  return request;
}

// ---- without a running client ----------------------------------------------------------------

struct Stored {
  bool signedIn = false;
  std::vector<Server> servers;
  std::optional<int64_t> lastId;
};

Task<Stored> readStored() {
  Stored stored;
  ApiService api;
  // Each on its own: a stored list that cannot be read still leaves the sign-in and selection.
  try {
    stored.signedIn = co_await api.isLoggedIn();
  } catch (...) {
  }
  try {
    stored.servers = co_await api.getCachedServers();
  } catch (...) {
  }
  try {
    stored.lastId = co_await api.getLastServerId();
  } catch (...) {
  }
  co_return stored;
}

bool interfaceExists() { return g_file_test((std::string("/sys/class/net/") + kInterface).c_str(), G_FILE_TEST_EXISTS); }

StatusReport offlineReport(const Stored& stored, bool tunnelUp) {
  StatusReport report;
  report.state = tunnelUp ? VpnState::connected : VpnState::disconnected;
  if (auto selected = selectedServer(stored.servers, stored.lastId)) report.server = selected->displayName();
  return report;
}

void printReport(const StatusReport& report, bool json) { printLine(json ? toJson(report).dump() : statusLine(report)); }

// Follows the interface as the kernel reports it, until a client answers on the socket (then
// its words are followed) or the command is interrupted. Sleeps between the kernel's news.
int followWithoutClient(const Command& command, const std::string& socketPath, const Stored& stored) {
  StatusReport last = offlineReport(stored, interfaceExists());
  printReport(last, command.json);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int handedOver = -1;
  LinkWatch watch(kInterface, [&](bool exists) {
    Contact c = contact(socketPath);
    if (c.reach == Reach::running) {
      handedOver = c.fd;
      g_main_loop_quit(loop);
      return;
    }
    const StatusReport now = offlineReport(stored, exists);
    if (now != last) printReport(now, command.json);
    last = now;
  });
  if (!watch.watching()) {
    g_main_loop_unref(loop);
    return fail(kExitFailed, "не удалось следить за интерфейсом туннеля");
  }
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return ask(handedOver, command, requestFor(command));
}

// Starts the client as the login autostart does: in the background, its window out of the way.
// Gives its socket once it listens.
Contact startClient(const std::string& socketPath) {
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  if (!self) return {};
  gchar* argv[] = {self, const_cast<gchar*>("--autostart"), nullptr};
  GPid pid = 0;
  const gboolean started = g_spawn_async(
      nullptr, argv, nullptr,
      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      // Its own session: the terminal's ^C for this command never reaches the client.
      [](gpointer) { setsid(); }, nullptr, &pid, nullptr);
  g_free(self);
  if (!started) return {};
  for (int waited = 0; waited < kStartLimitMs; waited += 50) {
    Contact c = contact(socketPath);
    if (c.reach != Reach::absent) return c;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return {};  // it ended (another start got there first, or it failed)
    g_usleep(50 * 1000);
  }
  return {};
}

int withoutClient(const Command& command, const std::string& socketPath) {
  const Stored stored = runToEnd(readStored());
  switch (command.kind) {
    case Command::Kind::status:
      if (command.follow) return followWithoutClient(command, socketPath, stored);
      printReport(offlineReport(stored, interfaceExists()), command.json);
      return kExitDone;
    case Command::Kind::servers: {
      if (!stored.signedIn) return fail(kExitNotSignedIn, kNotSignedIn);
      const std::optional<Server> selected = selectedServer(stored.servers, stored.lastId);
      nlohmann::json reply = serversJson(stored.servers, selected ? std::optional<int64_t>(selected->id()) : std::nullopt, true);
      return printServers(reply, command.json);
    }
    case Command::Kind::disconnect:
      if (!interfaceExists()) {
        printReport(offlineReport(stored, false), command.json);
        return kExitDone;
      }
      return fail(kExitFailed, "клиент не запущен, а туннель поднят без него: запустите клиент и отключитесь в нём");
    case Command::Kind::connect: {
      if (!stored.signedIn) return fail(kExitNotSignedIn, kNotSignedIn);
      // A name no stored server comes near is refused before anything starts; a name the
      // stored list does not know at all is left to the client, whose list may be newer.
      if (command.server && !stored.servers.empty()) {
        const ServerMatch match = matchServer(stored.servers, *command.server);
        if (!match.server) return fail(kExitFailed, unknownServerText(*command.server, match.close));
        // The started client's own start-up connects the selected server: this one.
        runToEnd(ApiService().setLastServerId(match.server->id()));
      }
      Contact c = startClient(socketPath);
      if (c.reach == Reach::foreign) return fail(kExitFailed, kForeignInstance);
      if (c.reach != Reach::running) {
        // Another start may have won the race to the socket.
        c = contact(socketPath);
        if (c.reach != Reach::running) return fail(kExitFailed, "не удалось запустить клиент");
      }
      return ask(c.fd, command, requestFor(command));
    }
    default: return kExitUsage;
  }
}

}  // namespace

std::optional<int> runCommandLine(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parseCommandLine(arguments);
  if (auto* usage = std::get_if<UsageError>(&parsed)) {
    fprintf(stderr, "%s: %s\nПодробнее: %s --help\n", kProgram, usage->message.c_str(), kProgram);
    return kExitUsage;
  }
  const Command command = std::get<Command>(parsed);
  switch (command.kind) {
    case Command::Kind::window: return std::nullopt;
    case Command::Kind::help: fputs(helpText(kProgram).c_str(), stdout); return kExitDone;
    case Command::Kind::version: fputs(versionText().c_str(), stdout); return kExitDone;
    // Around the tunnel: no instance to ask, the launcher runs the program itself.
    case Command::Kind::withoutVpn: return BypassLauncher::run(command.program, executableDir() + "/helpers");
    default: break;
  }
  // A status bar that stops reading ends this process quietly.
  signal(SIGPIPE, SIG_IGN);
  JsonPreferencesStore::setProcessSecretKeys(&ApiService::isSecretPreference);
  const std::string socketPath = defaultInstanceSocketPath();
  Contact c = contact(socketPath);
  if (c.reach == Reach::foreign) return fail(kExitFailed, kForeignInstance);
  if (c.reach == Reach::running) return ask(c.fd, command, requestFor(command));
  return withoutClient(command, socketPath);
}

}  // namespace qm::cli
