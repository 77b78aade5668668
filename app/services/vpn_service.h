// The one owner of the tunnel in this process: brings it up and down through the root-run
// tunnel helper, follows the tunnel's interface as the kernel reports it, keeps the bypass
// routes on the machine's way out and the tunnel's name servers in the machine's resolver as
// the network changes, and publishes the tunnel's state to everyone who listens.
//
// It keeps facts (TunnelFacts), not a state. Every input — a wish of the user's, the kernel's
// word on the interface or the routes, the resolver file, the answer check's verdict, a wake,
// the kill switch — edits them through `_change`, and `_commit` derives the status from them
// (`deriveStatus`, whose header holds the table and the diagram) and publishes it when it
// changed; nothing else publishes.
//
// Commands never run side by side: connect and disconnect only say what the user wants now;
// one driver (`_drive`) works towards the latest wish, one privileged call at a time, so the
// last press wins and a cancelled connect never shows "connected". While no wish waits, it does
// the chores the machine asks for (tunnel_chores.h, in their order). Whatever a step throws
// becomes the failure fact of that step: the next press always runs.
//
// What happens when the tunnel dies: `_tunnelGone`. With the kill switch on a tunnel that goes
// without the user's wish is lost, not gone: the block stays, the state is "connecting" (lost),
// and the tunnel comes back with the files it went up with after 1, 2, 4 … up to 30 s, until it
// is back or the user disconnects (the down takes the block with it). A start that finds the
// block without a tunnel carries on the same way. While lost, the block follows a new way out
// (root's reroute: its LAN, the way to the endpoint), and the tunnel comes back with route
// scripts for the way out of that moment. With no tunnel wished, the switch reaches root only
// for the boot unit's tunnel, whose block at boot root keeps while the switch is on.
//
// All its work (the driver, the waits between tries, whatever it was handed with runOwned)
// belongs to one AsyncScope, which ends with the service.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/answer_check.h"
#include "app/services/tunnel_chores.h"
#include "app/services/tunnel_commands.h"
#include "app/services/tunnel_files.h"
#include "app/services/tunnel_status.h"
#include "app/services/tunnel_watches.h"
#include "app/services/vpn_state.h"
#include "base/ipv4.h"
#include "platform/async/async_event.h"
#include "platform/async/async_scope.h"
#include "platform/async/broadcast.h"
#include "platform/async/clock.h"
#include "platform/async/task.h"
#include "platform/process/process.h"

namespace qm {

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
    std::string bootUnitFile;       // the boot unit's file, there while its tunnel is enabled
  };

  static VpnService& instance();
  // `clock`: what the waits between a lost tunnel's tries run on (the main loop's by default).
  static std::shared_ptr<VpnService> createForTesting(Paths paths, AnswerCheck::Timing answerTiming = {},
                                                      std::shared_ptr<Clock> clock = nullptr);

  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;
  ~VpnService();

  const TunnelStatus& status() const { return _status; }
  // What the last check of the tunnel found: it answers, it is silent, or nothing yet.
  std::optional<bool> answers() const { return _facts.answers; }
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
  void noteKillSwitch(bool on) { _facts.killSwitch = on; }
  // The boot unit's tunnel was enabled or disabled: with the switch on and no tunnel wished,
  // root's block for the next boot follows it.
  void bootUnitChanged();
  bool killSwitch() const { return _facts.killSwitch; }

  // Work that follows from the tunnel's (storing what was issued for it, the boot unit's copy)
  // and ends with its owner rather than with whoever started it.
  void runOwned(Task<void> work) { _scope.spawn(std::move(work)); }

  // The polkit action that lets the active local user run `helper` without a password.
  static std::string policyDocument(const std::string& actionId, const std::string& helper) {
    return tunnel_commands::policyDocument(actionId, helper);
  }
  static std::string actionId() { return tunnel_commands::actionId(); }
  static std::string policyFileName() { return tunnel_commands::policyFileName(); }

 private:
  using Goal = TunnelFacts::Goal;
  using Work = TunnelFacts::Work;
  using Step = TunnelFailure::Step;
  using Self = std::shared_ptr<VpnService>;

  VpnService(Paths paths, std::shared_ptr<Clock> clock);
  // Tests and the benchmark reach the private steps through this.
  friend struct VpnServiceTestAccess;

  // ---- facts in, status out (vpn_service.cc) ----
  void _start(AnswerCheck::Timing answerTiming);
  template <typename... Args>
  std::function<void(Args...)> _input(void (VpnService::*handler)(Args...));
  // The one entry for a change of facts: edit, then commit.
  template <typename Edit>
  void _change(Edit&& edit) {
    edit(_facts);
    _commit();
  }
  enum class Announce { onChange, evenUnchanged };
  void _commit(Announce announce = Announce::onChange);
  Task<void> _settle(Self keepAlive, TunnelWish wish);
  void _want(Chore chore);
  void _startDriver();
  Task<void> _drive();
  Task<void> _carryOut(std::optional<TunnelWish> wish, std::optional<Chore> chore);
  void _onLink(bool exists);
  void _onRouteNews(const RouteWatch::News& news);
  void _onResolverChanged();
  void _onVerdict(bool answers);
  void _onWake();
  void _adoptRunningTunnel();
  void _tunnelGone();
  Task<void> _bringBack(unsigned round, bool atOnce);
  void _stopBringingBack();
  void _forgetRoutes();
  bool _bootRecordOutOfStep() const;

  // ---- the driver's steps (vpn_service_steps.cc) ----
  Task<void> _bringUp(TunnelWish wish);
  Task<void> _takeDown();
  Task<void> _reconnect();
  Task<void> _followKillSwitch();
  Task<void> _followBootUnit();
  Task<void> _cleanUp();
  Task<void> _restoreResolver();
  Task<void> _reroute();
  Task<void> _rerouteLost();
  // Root moves the bypass routes (or the lost tunnel's block) to `now`; whether it did. A failure
  // is the reroute step's, and marks the routes as lost so the next news moves them again.
  Task<bool> _moveTo(net::DefaultRoute now);
  // A privileged step's outcome in the facts: its failure, or, when it went through, no
  // failure of that step any more.
  void _noteOutcome(Step step, const std::string& failure);
  // A privileged call whose failure is a text: empty when it went through.
  Task<std::string> _privileged(std::vector<std::string> command);
  Task<ProcessResult> _run(std::vector<std::string> command);
  tunnel_files::Runner _runner();
  std::string _helperPath() const;
  std::string _device() const;
  bool _isInterfaceUp() const;
  static std::string _interfaceNameFromPath(const std::string& path);
  Task<std::string> _writeTempConfig(std::string text);
  Task<std::string> _rewriteConfigForLinux(std::string config, std::vector<std::string> bypass);

  Paths _paths;
  std::shared_ptr<Clock> _clock;
  // How programs are run: qm::run, unless a test says otherwise.
  tunnel_files::Runner _runProgram;
  Broadcast<TunnelStatus> _statusController;
  TunnelStatus _status;
  unsigned _publications = 0;

  TunnelFacts _facts;
  Chores _chores;
  // Set while no driver runs; connect, disconnect and setKillSwitch end when it is.
  AsyncEvent _driverIdle{true};

  // The tunnel this process brought up or found up: its interface and configuration file.
  std::optional<std::string> _interfaceName;
  std::optional<std::string> _configPath;
  struct Bypass {
    // The default route the tunnel's bypass routes go through, as root's copies name it;
    // nothing when the tunnel has none (or none this process knows of).
    std::optional<net::DefaultRoute> via;
    // They may be gone even where the default route is the same again: their device went down
    // or lost its address (the kernel removes routes then without a word), or the last move
    // failed half-way.
    bool lost = false;
    // What the last rewrite wrote its route scripts for: set only when they hold routes.
    std::optional<net::DefaultRoute> ofScripts;
  } _bypass;
  // Each lost tunnel's coming back has its own round; a newer round or a wish ends the older.
  unsigned _bringBackRound = 0;
  std::unique_ptr<TunnelWatches> _watches;
  // Last: its work ends before anything it uses goes.
  AsyncScope _scope;
};

}  // namespace qm
