// The one owner of the tunnel in this process: brings it up and down through the root-run
// tunnel helper, follows the tunnel's interface as the kernel reports it, keeps the bypass
// routes on the machine's way out and the tunnel's name servers in the machine's resolver as
// the network changes, and publishes the tunnel's state to everyone who listens.
//
// The service keeps facts, not a state: what the user last asked for (the wish), whether the
// interface exists (the kernel's word), which privileged command is under way, what the last
// up, down and move of the routes failed with. `_derive` turns them into the published status,
// in one first-match function, and a status is published only when it changes:
//
//   an up wished and under way                       connecting
//   a down wished and under way, the tunnel that
//     came up (or was found up) still there          connected (it is, until it is gone)
//   a down under way, a cancelled up's tunnel there  connecting (it never shows "connected")
//   the interface exists                             connected (the reason a down or a move
//                                                    of the routes failed as its error)
//   an up wished that failed                         error
//   otherwise                                        disconnected
//
// and, beside the state, whether a connected tunnel's server is silent (AnswerCheck: after
// every up, every move of the bypass routes and every wake from sleep, a probe through the
// tunnel and its receive counter; nothing runs while the tunnel answers).
//
//                 connect               up ended, interface there
//   disconnected ─────────► connecting ─────────────────────────► connected
//        ▲  ▲                 │      │ up failed                     │   │
//        │  │ down ended,     │      ▼                               │   │ down refused or
//        │  │ interface gone  │    error ──connect──► connecting     │   │ failed: stays
//        │  └─────────────────┘                                      │   │ connected, with
//        │     disconnect                                            │   │ the reason
//        └──────────── disconnect, or the interface gone ────────────┘   │
//   interface appeared while no command runs (boot unit, a terminal) ───►┘
//
// Commands never run side by side: connect and disconnect only say what the user wants now;
// one driver works towards the latest wish, one privileged call at a time, so the last press
// wins and a cancelled connect never shows "connected". While no wish waits, the driver does
// the chores the machine asks for, each a privileged call of its own:
//   - the default route outside the tunnel changed (RouteWatch): the bypass routes move to it;
//   - someone rewrote /etc/resolv.conf while the tunnel is up (FileWatch): the helper puts the
//     tunnel's name servers back;
//   - the tunnel went without a down (a crash, `ip link del`), or a start finds what a tunnel
//     that never came down left (root's record of the resolver, its guard): the helper's down
//     puts the machine back;
//   - the kill switch: turned on while a tunnel is wished, root's block goes in; turned off,
//     it goes (the tunnel keeps its IPv6 guard).
//
// With the kill switch on, a tunnel that goes without the user's wish is lost, not gone: the
// block stays, the state is "connecting" (lost), and the driver brings the tunnel back with the
// files it went up with, waiting 1, 2, 4 … up to 30 s between tries, until it is back or the
// user disconnects (the down takes the block with it). A start that finds the block without a
// tunnel carries on the same way.
//
// Texts for listeners that want them ("connecting", "connected", "disconnected", "error: …")
// are made from the status in one place, `statusText`.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/answer_check.h"
#include "app/services/vpn_state.h"
#include "base/ipv4.h"
#include "platform/async/broadcast.h"
#include "platform/async/completion.h"
#include "platform/async/task.h"
#include "platform/files/file_watch.h"
#include "platform/net/link_watch.h"
#include "platform/net/route_watch.h"
#include "platform/process/process.h"
#include "platform/system/sleep_watch.h"

namespace qm {

// What the tunnel is, as listeners see it.
struct TunnelStatus {
  VpnState state = VpnState::disconnected;
  // error: why the tunnel did not come up. connected: why the last disconnect did not take it
  // down, or why the bypass routes could not be moved to a new default route (empty when
  // nothing failed).
  std::string error;
  // connected: the tunnel is up but the server has not answered through it (a blocked way, a
  // server that is down, a wrong key). Beside the state, which stays "connected".
  bool silent = false;
  // connecting: the tunnel went without the user's wish while the kill switch is on; nothing
  // leaves the machine until it is back (or the user disconnects).
  bool lost = false;
  bool operator==(const TunnelStatus&) const = default;
};

// "connecting", "connected", "disconnected", or "error: " and the message.
std::string statusText(const TunnelStatus& status);

// What a failed privileged call says, in one line: the helper's own last line ("tunnel_helper:
// <reason>", without its prefix), else the first line of whatever spoke instead (pkexec's
// refusal), else "exit N".
std::string failureLine(const ProcessResult& result);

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
    std::string resolvConf;         // the machine's resolver file, watched while the tunnel is up
    std::string stateDir;           // root's record of the resolver it changed (readable by all)
    std::string guardMarker;        // there while root's guard table is in the kernel
    std::string netClassDir;        // the kernel's interfaces: <dir>/<name>/statistics/rx_bytes
  };

  static VpnService& instance();
  static std::shared_ptr<VpnService> createForTesting(Paths paths, AnswerCheck::Timing answerTiming = {});

  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;
  ~VpnService();

  const TunnelStatus& status() const { return _status; }
  // What the last check of the tunnel found: it answers, it is silent, or nothing yet.
  std::optional<bool> answers() const { return _answers; }
  VpnState state() const { return _status.state; }
  Broadcast<TunnelStatus>& statusStream() { return _statusController; }

  // The user wants the tunnel up with this configuration. Publishes "connecting" at once; ends
  // when the driver has nothing left to do (the tunnel up, failed, or a later wish carried
  // out). Never fails: the outcome is the published state.
  Task<void> connect(std::string config, std::vector<std::string> bypass);
  // The user wants no tunnel. Ends when the driver has nothing left to do; fails with
  // TunnelError when the tunnel is still up because its down was refused or failed.
  Task<void> disconnect();
  // Announces the tunnel as the machine has it now: "connected" when its interface exists,
  // otherwise "disconnected" (an earlier failure is forgotten). A machine that still has what a
  // tunnel that never came down left is put back, unless it is the kill switch's block, which
  // stays while the switch is on: the tunnel is lost and comes back.
  Task<void> checkInitialStatus();
  // The user's kill switch, as the settings hold it. Ends when the machine follows it.
  Task<void> setKillSwitch(bool on);
  // The same at start, before checkInitialStatus, which is what acts on it.
  void noteKillSwitch(bool on) { _killSwitch = on; }
  bool killSwitch() const { return _killSwitch; }

  // The polkit action that lets the active local user run `helper` without a password.
  static std::string policyDocument(const std::string& actionId, const std::string& helper);
  static std::string actionId();
  static std::string policyFileName();

 private:
  VpnService(Paths paths, AnswerCheck::Timing answerTiming);
  // Tests and the benchmark reach the private steps through this.
  friend struct VpnServiceTestAccess;

  // One wish of the user's: the tunnel up with a configuration, or down.
  struct Wish {
    bool up = false;
    std::string config;
    std::vector<std::string> bypass;
  };
  enum class Goal { none, up, down };
  // What the driver is doing.
  enum class Work { idle, up, down, reroute, resolver, cleanup, block };

  std::string _helperPath() const;

  using Self = std::shared_ptr<VpnService>;
  Task<void> _settle(Self keepAlive, Wish wish);
  Task<void> _drive(Self keepAlive);
  void _startDriver();
  Task<void> _bringUp(Wish wish);
  Task<void> _takeDown();
  Task<void> _reroute();
  Task<void> _restoreResolver();
  Task<void> _cleanUp();
  Task<void> _reconnect();
  Task<void> _followKillSwitch();
  void _scheduleReconnect();
  void _stopReconnecting();
  bool _blockMarked() const;
  Task<std::string> _privileged(std::vector<std::string> command);
  void _onLink(bool exists);
  void _onRouteNews(const RouteWatch::News& news);
  void _adoptRunningTunnel();
  void _tunnelGone();
  void _watchRoutes();
  void _forgetRoutes();
  void _watchResolver();
  void _onResolverChanged();
  void _checkAnswer(const std::optional<std::string>& config);
  void _onVerdict(bool answers);
  bool _leftoversFound() const;
  std::optional<net::DefaultRoute> _bypassViaOfScript() const;

  // The published status from the facts; published when it differs from the last one.
  TunnelStatus _derive() const;
  TunnelStatus _deriveState() const;
  // Publishes the derived status when it changed; says whether it did.
  bool _update();
  void _publish(TunnelStatus status);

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
  unsigned _publications = 0;

  // ---- facts ----
  Goal _goal = Goal::none;
  // The latest wish not yet taken up by the driver; a newer one replaces it.
  std::optional<Wish> _wanted;
  Work _work = Work::idle;
  // The kernel's word: the tunnel's interface exists.
  bool _interface = false;
  // The interface is a tunnel that came up as wished, or was found up while nothing ran.
  bool _established = false;
  std::string _upFailure;       // why the last up failed
  std::string _downFailure;     // why the last down left the tunnel up
  std::string _rerouteFailure;  // why the last move of the bypass routes failed
  std::string _blockFailure;    // why the kill switch's block could not follow the switch
  std::optional<std::string> _interfaceName;
  std::optional<std::string> _configPath;
  // What the last check of the tunnel found: nothing while none has concluded.
  std::optional<bool> _answers;
  bool _killSwitch = false;
  // The tunnel went without the user's wish while the kill switch held: it is being brought back.
  bool _lost = false;

  // ---- the driver and its chores ----
  bool _driving = false;
  std::vector<Completion<bool>> _settled;
  bool _rerouteWanted = false;
  bool _resolverWanted = false;
  bool _cleanupWanted = false;
  bool _reconnectWanted = false;
  bool _blockWanted = false;  // the block should follow the kill switch
  GSource* _reconnectTimer = nullptr;
  unsigned _reconnectDelayMs = 0;
  std::unique_ptr<LinkWatch> _link;

  // The default route the tunnel's bypass routes go through, as root's copies name it; nothing
  // when the tunnel has no bypass routes (or none this process knows of).
  std::optional<net::DefaultRoute> _bypassVia;
  // The routes may be gone even where the default route is the same again: their device went
  // down or lost its address (the kernel removes routes then without a word), or the last move
  // failed half-way.
  bool _bypassLost = false;
  // What the last rewrite wrote its route scripts for: set only when they hold routes.
  std::optional<net::DefaultRoute> _scriptsVia;
  // Present from a connect with bypass ranges until its tunnel goes.
  std::unique_ptr<RouteWatch> _routes;
  // Present while a tunnel is up: /etc/resolv.conf as it was after the tunnel's servers went in.
  std::unique_ptr<FileWatch> _resolverWatch;
  std::optional<std::string> _resolverSeen;
  // Present while a tunnel is up: whether it answers, and the machine's wakes that ask again.
  AnswerCheck::Timing _answerTiming;
  std::unique_ptr<AnswerCheck> _answerCheck;
  std::unique_ptr<SleepWatch> _sleepWatch;
};

}  // namespace qm
