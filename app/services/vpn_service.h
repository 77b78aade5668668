// The one owner of the tunnel in this process: brings it up and down through the root-run
// tunnel helper, follows the tunnel's interface as the kernel reports it, keeps the bypass
// routes on the machine's way out as the network changes, and publishes the tunnel's state to
// everyone who listens.
//
//                 connect               up ended, interface there
//   disconnected ─────────► connecting ─────────────────────────► connected
//        ▲  ▲                 │      │ up failed                     │   │
//        │  │ down ended,     │      ▼                               │   │ down refused or
//        │  │ interface gone  │    error ──connect──► connecting     │   │ failed: stays
//        │  └─────────────────┘                                      │   │ connected, with
//        │     disconnect (after a running up returns, its           │   │ the reason as
//        │     tunnel goes down first; the state stays               │   │ its error
//        │     "connecting" until then)                              │   │
//        └──────────── disconnect, or the interface gone ────────────┘   │
//                                                                        │
//   interface appeared while no command runs (boot unit, a terminal) ───►┘ connected
//
//              the default route outside the tunnel changed, or came back
//   connected ──────────────────────────────────────────────────────────► connected
//              the bypass routes are moved to it; a failed move stays connected with the
//              reason as its error, and the next change tries again
//
// Commands never run side by side: connect and disconnect only say what the user wants now;
// one driver works towards the latest wish, one privileged call at a time, so the last press
// wins and a cancelled connect never shows "connected". While no command runs, the kernel's
// link notifications are facts like commands: the state never contradicts the machine.
//
// From its connect until it goes, a tunnel with bypass routes has the kernel's route
// notifications followed (RouteWatch). A burst of them becomes one more piece of work for the
// same driver, after any wish: the default route is looked up again and, when it is another
// one (or the routes' device went down meanwhile and took them along), the helper moves the
// routes in one privileged call. A wish that comes meanwhile wins; no default route at all
// moves nothing, the routes follow when one comes back. A tunnel found up (an earlier run of
// the client brought it up) is followed from the client's own PreDown script, and checked at
// once: the network may have changed while nobody watched.
//
// Texts for listeners that want them ("connecting", "connected", "disconnected", "error: …")
// are made from the state in one place, `statusText`.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/vpn_state.h"
#include "base/ipv4.h"
#include "platform/async/broadcast.h"
#include "platform/async/completion.h"
#include "platform/async/task.h"
#include "platform/net/link_watch.h"
#include "platform/net/route_watch.h"
#include "platform/process/process.h"

namespace qm {

// What the tunnel is, as listeners see it.
struct TunnelStatus {
  VpnState state = VpnState::disconnected;
  // error: why the tunnel did not come up. connected: why the last disconnect did not take it
  // down, or why the bypass routes could not be moved to a new default route (empty when
  // nothing failed).
  std::string error;
  bool operator==(const TunnelStatus&) const = default;
};

// "connecting", "connected", "disconnected", or "error: " and the message.
std::string statusText(const TunnelStatus& status);

// A disconnect that left the tunnel up (the authorisation refused, the tool failing).
class TunnelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VpnService : public std::enable_shared_from_this<VpnService> {
 public:
  // Where the tunnel's files live. The defaults are the production paths; tests point them
  // into a scratch directory.
  struct Paths {
    Paths();
    std::string configFile;         // the rewritten configuration; its name gives the interface
    std::string postUpScript;       // bypass routes added after the interface is up
    std::string preDownScript;      // and removed before it goes down
    std::string systemConfigDir;    // the tunnel tool's own directory, with a trailing "/"
    std::string policyDir;          // polkit's actions directory, with a trailing "/"
    std::string policyCopyDir;      // where the policy is written before root installs it
    std::string helpersDir;         // holds tunnel_helper, which pkexec runs as root
  };

  static VpnService& instance();
  static std::shared_ptr<VpnService> createForTesting(Paths paths);

  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  const TunnelStatus& status() const { return _status; }
  VpnState state() const { return _status.state; }
  Broadcast<TunnelStatus>& statusStream() { return _statusController; }

  // The user wants the tunnel up with this configuration. Publishes "connecting" at once; ends
  // when the driver has nothing left to do (the tunnel up, failed, or a later wish carried
  // out). Never fails: the outcome is the published state.
  Task<void> connect(std::string config, std::vector<std::string> bypass);
  // The user wants no tunnel. Ends when the driver has nothing left to do; fails with
  // TunnelError when the tunnel is still up because its down was refused or failed.
  Task<void> disconnect();
  // Publishes the tunnel as the machine has it now: "connected" when its interface exists.
  Task<void> checkInitialStatus();

  // The polkit action that lets the active local user run `helper` without a password.
  static std::string policyDocument(const std::string& actionId, const std::string& helper);
  static std::string actionId();
  static std::string policyFileName();

 private:
  explicit VpnService(Paths paths);
  // Tests and the benchmark reach the private steps through this.
  friend struct VpnServiceTestAccess;

  // One wish of the user's: the tunnel up with a configuration, or down.
  struct Wish {
    bool up = false;
    std::string config;
    std::vector<std::string> bypass;
  };

  std::string _helperPath() const;

  using Self = std::shared_ptr<VpnService>;
  Task<void> _settle(Self keepAlive, Wish wish);
  Task<void> _drive(Self keepAlive);
  Task<void> _bringUp(Wish wish);
  Task<void> _takeDown();
  Task<void> _reroute();
  void _onLink(bool exists);
  void _onRouteNews(const RouteWatch::News& news);
  void _adoptRunningTunnel();
  void _watchRoutes();
  void _forgetRoutes();
  std::optional<net::DefaultRoute> _bypassViaOfScript() const;

  void _emit(TunnelStatus status);
  Task<ProcessResult> _run(std::vector<std::string> command);
  std::vector<std::string> _upCmd(const std::string& configPath) const;
  std::vector<std::string> _downCmd(const std::optional<std::string>& configPath,
                                    const std::string& interfaceName) const;
  std::vector<std::string> _rerouteCmd(const net::DefaultRoute& via) const;
  bool _isInterfaceUp() const;
  static std::string _interfaceNameFromPath(const std::string& path);
  Task<std::string> _writeTempConfig(std::string text);
  Task<void> _ensurePolkitPolicy();
  Task<std::string> _rewriteConfigForLinux(std::string config, std::vector<std::string> bypass);
  Task<std::optional<net::DefaultRoute>> _getDefaultRoute();

  Paths _paths;
  Broadcast<TunnelStatus> _statusController;
  TunnelStatus _status;
  std::optional<std::string> _interfaceName;
  std::optional<std::string> _configPath;
  // The latest wish not yet taken up by the driver; a newer one replaces it.
  std::optional<Wish> _wanted;
  bool _driving = false;
  std::vector<Completion<bool>> _settled;
  // Why the last down left the tunnel up; empty when it went down.
  std::string _downFailure;
  std::unique_ptr<LinkWatch> _link;

  // The default route the tunnel's bypass routes go through, as root's copies name it; nothing
  // when the tunnel has no bypass routes (or none this process knows of).
  std::optional<net::DefaultRoute> _bypassVia;
  // The routes may be gone even where the default route is the same again: their device went
  // down or lost its address (the kernel removes routes then without a word), or the last move
  // failed half-way.
  bool _bypassLost = false;
  // A burst of route notifications waits for the driver.
  bool _rerouteWanted = false;
  // Why the last move of the bypass routes failed; empty when it went through.
  std::string _rerouteFailure;
  // What the last rewrite wrote its route scripts for: set only when they hold routes.
  std::optional<net::DefaultRoute> _scriptsVia;
  // Present from a connect with bypass ranges until its tunnel goes.
  std::unique_ptr<RouteWatch> _routes;
};

}  // namespace qm
