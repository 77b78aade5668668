#include "app/cli/command_service.h"

#include <exception>
#include <utility>

#include "app/cli/command_line.h"
#include "app/cli/status_report.h"
#include "app/services/autostart_service.h"
#include "app/services/internet_probe.h"
#include "app/services/tunnel_connect.h"
#include "app/services/vpn_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/async/async_event.h"
#include "platform/async/async_scope.h"

namespace qm::cli {
namespace {

// The home screen's words for a connect with nothing selected.
constexpr const char* kNoServerSelected = "Сервер не выбран";

bool active(VpnState s) { return s == VpnState::connected || s == VpnState::connecting; }

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Неизвестная ошибка";
  }
}

std::string okReply(const nlohmann::ordered_json& body) {
  nlohmann::ordered_json reply;
  reply["ok"] = true;
  for (const auto& [key, value] : body.items()) reply[key] = value;
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string statusReply(const StatusReport& report) {
  nlohmann::ordered_json body;
  body["status"] = toJson(report);
  return okReply(body);
}

Task<void> wakeWhenGone(std::shared_ptr<InstancePeer> peer, std::shared_ptr<AsyncEvent> wake) {
  co_await peer->gone();
  wake->set();
}

class Commands : public std::enable_shared_from_this<Commands> {
 public:
  explicit Commands(CommandServiceDeps deps) : _deps(std::move(deps)) {}

  Task<void> handle(InstanceRequest request, std::shared_ptr<InstancePeer> peer) {
    auto self = shared_from_this();
    switch (request.kind) {
      case InstanceRequest::Kind::status: {
        const StatusReport now = co_await report();
        co_await peer->send(statusReply(now));
        break;
      }
      case InstanceRequest::Kind::follow: co_await follow(peer); break;
      case InstanceRequest::Kind::connect: co_await connect(std::move(request), peer); break;
      case InstanceRequest::Kind::disconnect: co_await disconnect(request.wait, peer); break;
      case InstanceRequest::Kind::servers: co_await servers(peer); break;
      case InstanceRequest::Kind::focus: break;  // never reaches a handler
    }
  }

 private:
  std::shared_ptr<ApiService> api() const { return _deps.api ? _deps.api() : std::make_shared<ApiService>(); }
  VpnService& vpn() const { return _deps.vpn ? *_deps.vpn : VpnService::instance(); }

  // The stored list and selection: what the picker last showed.
  Task<std::pair<std::vector<Server>, std::optional<int64_t>>> storedSelection(std::shared_ptr<ApiService> a) {
    std::vector<Server> list;
    std::optional<int64_t> last;
    try {
      list = co_await a->getCachedServers();
    } catch (...) {
    }
    try {
      last = co_await a->getLastServerId();
    } catch (...) {
    }
    co_return std::make_pair(std::move(list), last);
  }

  Task<StatusReport> report() {
    auto [list, last] = co_await storedSelection(api());
    const TunnelStatus& status = vpn().status();
    StatusReport r;
    r.state = status.state;
    if (auto selected = selectedServer(list, last)) r.server = selected->displayName();
    r.silent = status.state == VpnState::connected && status.silent;
    r.lost = status.state == VpnState::connecting && status.lost;
    if (!status.error.empty() && (status.state == VpnState::error || status.state == VpnState::connected))
      r.error = status.error;
    co_return r;
  }

  // One reply per change, woken only by the tunnel's owner and by the peer's end.
  Task<void> follow(std::shared_ptr<InstancePeer> peer) {
    auto wake = std::make_shared<AsyncEvent>();
    auto subscription = vpn().statusStream().subscribe([wake](const TunnelStatus&) { wake->set(); });
    // The watch on the peer is the follower's own: it ends when the following does.
    AsyncScope watch;
    watch.spawn(wakeWhenGone(peer, wake));
    std::optional<StatusReport> sent;
    while (!peer->gone().isSet()) {
      wake->reset();
      StatusReport now = co_await report();
      if (now != sent) {
        if (!co_await peer->send(statusReply(now))) break;
        sent = now;
      }
      co_await *wake;
    }
    subscription.cancel();
  }

  // Whether the user is signed in; when not (or the stored login cannot be read), the peer is
  // told so.
  static Task<bool> signedInOrSaid(std::shared_ptr<ApiService> a, std::shared_ptr<InstancePeer> peer) {
    bool signedIn = false;
    try {
      signedIn = co_await a->isLoggedIn();
    } catch (...) {
    }
    if (!signedIn) co_await peer->send(instanceErrorReply(kExitNotSignedIn, kNotSignedIn));
    co_return signedIn;
  }

  Task<void> connect(InstanceRequest request, std::shared_ptr<InstancePeer> peer) {
    auto a = api();
    if (!co_await signedInOrSaid(a, peer)) co_return;

    auto [list, last] = co_await storedSelection(a);
    // Nothing stored yet, or a name the stored list does not know (it may be older than the
    // name): ask the control server, as the picker does, and keep what it says.
    if (list.empty()) co_await fetch(a, list);
    std::optional<Server> target;
    if (!request.server.empty()) {
      ServerMatch match = matchServer(list, request.server);
      if (!match.server) {
        co_await fetch(a, list);
        match = matchServer(list, request.server);
      }
      if (!match.server) {
        co_await peer->send(instanceErrorReply(kExitFailed, unknownServerText(request.server, match.close)));
        co_return;
      }
      target = match.server;
    } else {
      target = selectedServer(list, last);
    }
    if (!target) {
      co_await peer->send(instanceErrorReply(kExitFailed, kNoServerSelected));
      co_return;
    }

    const bool switching = !last || *last != target->id();
    if (switching) _work.spawn(a->setLastServerId(target->id()));  // the picker's selection follows
    if (!request.wait) {
      const StatusReport now = co_await report();
      co_await peer->send(statusReply(now));
      _work.spawn(bringUpLater(a, target->id(), switching));
      co_return;
    }
    const std::optional<std::string> failure = co_await bringUp(a, target->id(), switching);
    StatusReport now = co_await report();
    if (failure)
      co_await peer->send(instanceErrorReply(kExitFailed, *failure));
    else if (now.state != VpnState::connected)
      co_await peer->send(instanceErrorReply(kExitFailed, now.error ? *now.error : statusLine(now)));
    else
      co_await peer->send(statusReply(now));
  }

  // The home screen's connect, to `id`. A tunnel already up (or coming up) for the selected
  // server is that connect's: it is waited for, not started twice. Another server's tunnel
  // goes down first, as after the switch question in the window: the command is the answer.
  Task<std::optional<std::string>> bringUp(std::shared_ptr<ApiService> a, int64_t id, bool switching) {
    if (active(vpn().state()) && !switching) {
      co_await settled();
      co_return std::nullopt;
    }
    if (active(vpn().state())) co_await takeDown(a);
    TunnelConnectDeps deps;
    deps.api = a;
    deps.vpn = &vpn();
    deps.autostart = std::make_shared<AutostartService>();
    deps.internetAvailable = _deps.internetAvailable;
    if (!deps.internetAvailable)
      deps.internetAvailable = [] {
        // The home screen's probe, with its own address and time.
        static const app::InternetProbe probe("1.1.1.1", 53, 3000);
        return probe.reachable();
      };
    const TunnelConnectOutcome outcome = co_await connectToServer(std::move(deps), id, {});
    co_return outcome.error;
  }

  // A connect whose command was answered at once; what it comes to is seen in the status.
  Task<void> bringUpLater(std::shared_ptr<ApiService> a, int64_t id, bool switching) {
    (void)co_await bringUp(std::move(a), id, switching);
  }

  // Asks the control server for the list, as the picker does, and keeps what it says.
  Task<void> fetch(std::shared_ptr<ApiService> a, std::vector<Server>& list) {
    try {
      list = co_await a->getServers();
      _work.spawn(a->setCachedServers(list));
    } catch (...) {
    }
  }

  // Until the tunnel is no longer on its way up.
  Task<void> settled() {
    auto wake = std::make_shared<AsyncEvent>();
    auto subscription = vpn().statusStream().subscribe([wake](const TunnelStatus&) { wake->set(); });
    while (vpn().state() == VpnState::connecting) {
      wake->reset();
      co_await *wake;
    }
    subscription.cancel();
  }

  // The home screen's disconnect: the tunnel, then the control server; the second only when
  // the first went through. Gives why the tunnel is still up.
  Task<std::optional<std::string>> takeDown(std::shared_ptr<ApiService> a) {
    std::exception_ptr failure;
    try {
      co_await vpn().disconnect();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return failureText(failure);
    try {
      co_await a->disconnect();
    } catch (...) {
      // The control server's part of a disconnect is best effort, as on the home screen.
    }
    co_return std::nullopt;
  }

  // A disconnect whose command was answered at once.
  Task<void> takeDownLater(std::shared_ptr<ApiService> a) { (void)co_await takeDown(std::move(a)); }

  Task<void> disconnect(bool wait, std::shared_ptr<InstancePeer> peer) {
    auto a = api();
    if (!wait) {
      _work.spawn(takeDownLater(a));
      const StatusReport now = co_await report();
      co_await peer->send(statusReply(now));
      co_return;
    }
    const std::optional<std::string> failure = co_await takeDown(a);
    if (failure)
      co_await peer->send(instanceErrorReply(kExitFailed, *failure));
    else
      co_await peer->send(statusReply(co_await report()));
  }

  // The list the picker shows: the control server's, else the stored one (stale).
  Task<void> servers(std::shared_ptr<InstancePeer> peer) {
    auto a = api();
    if (!co_await signedInOrSaid(a, peer)) co_return;
    bool stale = false;
    std::vector<Server> list;
    try {
      list = co_await a->getServers();
      _work.spawn(a->setCachedServers(list));
    } catch (...) {
      stale = true;
    }
    auto [stored, last] = co_await storedSelection(a);
    if (stale) list = std::move(stored);
    const std::optional<Server> selected = selectedServer(list, last);
    co_await peer->send(okReply(serversJson(list, selected ? std::optional<int64_t>(selected->id()) : std::nullopt, stale)));
  }

  CommandServiceDeps _deps;
  // What the commands leave running once answered (a connect or disconnect without --wait, the
  // stored list and selection being written): it ends with the service, before its members go.
  AsyncScope _work;
};

}  // namespace

InstanceCommandHandler commandHandler(CommandServiceDeps deps) {
  auto commands = std::make_shared<Commands>(std::move(deps));
  return [commands](InstanceRequest request, std::shared_ptr<InstancePeer> peer) -> Task<void> {
    return commands->handle(std::move(request), std::move(peer));
  };
}

}  // namespace qm::cli
