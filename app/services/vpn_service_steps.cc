// The driver's steps: each is one privileged call (or none, when the machine already is as
// wished), and reads what it needs from the facts again after every wait, because a newer wish
// may have come meanwhile.
#include <utility>

#include "app/services/vpn_service.h"

namespace qm {

Task<void> VpnService::_bringUp(TunnelWish wish) {
  _change([](TunnelFacts& f) {
    f.work = Work::up;
    f.failure.reset();
  });
  co_await tunnel_files::ensurePolicy(_runner(), _paths.policyDir + policyFileName(), _paths.policyCopyDir,
                                      _helperPath());
  // A newer wish came while the policy was looked after: this up never starts.
  if (_facts.waiting) co_return;

  if (_interfaceName && _isInterfaceUp()) {
    std::vector<std::string> down = tunnel_commands::down(_helperPath(), _configPath.value_or(*_interfaceName));
    // the old tunnel is the helper's to clean up; the new one goes ahead regardless
    (void)co_await _privileged(std::move(down));
  }
  _facts.established = false;
  _interfaceName.reset();
  _configPath.reset();
  _forgetRoutes();
  if (_facts.waiting) co_return;

  std::string failure;
  try {
    // Watched from before the probe: a change between the probe and "connected" is not missed.
    if (!wish.bypass.empty()) _watches->watchRoutes();
    const std::string config = wish.config;
    std::string rewritten = co_await _rewriteConfigForLinux(std::move(wish.config), std::move(wish.bypass));
    std::string path = co_await _writeTempConfig(std::move(rewritten));
    _configPath = path;
    _interfaceName = _interfaceNameFromPath(path);
    if (_facts.waiting) co_return;
    std::vector<std::string> up = tunnel_commands::up(_helperPath(), path, _facts.killSwitch);
    ProcessResult result = co_await _run(std::move(up));
    _facts.interface = _isInterfaceUp();
    if (result.exitCode == 0) _bypass.via = _bypass.ofScripts;
    // Superseded while it ran: the next wish decides (a cancelled connect stays "connecting"
    // until its tunnel is down again).
    if (_facts.waiting) co_return;
    if (result.exitCode == 0) {
      _facts.established = _facts.interface;
      _watches->watchResolver();
      _facts.answers.reset();
      _watches->checkAnswers(config);
      co_return;
    }
    failure = failureLine(result);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  _change([&](TunnelFacts& f) { f.failure = TunnelFailure{Step::up, failure}; });
}

Task<void> VpnService::_takeDown() {
  _change([](TunnelFacts& f) {
    f.work = Work::down;
    if (f.failure && f.failure->step == Step::down) f.failure.reset();
  });
  if (_isInterfaceUp() || tunnel_files::leftoversFound(_paths.stateDir, _paths.guardMarker)) {
    const std::string name = _interfaceName ? *_interfaceName : _device();
    std::vector<std::string> down = tunnel_commands::down(_helperPath(), _configPath.value_or(name));
    const std::string failure = co_await _privileged(std::move(down));
    // The interface, not the exit code, says whether the tunnel is down.
    if (_isInterfaceUp()) {
      _change([&](TunnelFacts& f) {
        f.interface = true;
        f.failure = TunnelFailure{Step::down, failure.empty() ? "the tunnel is still up" : failure};
      });
      co_return;
    }
  }
  _tunnelGone();
}

// A lost tunnel comes back with the files it went up with, the block held all along.
Task<void> VpnService::_reconnect() {
  if (!_facts.lost || _isInterfaceUp()) co_return;
  _change([](TunnelFacts& f) { f.work = Work::up; });
  // The helper copies the route scripts again at the up: they name the way out of now.
  std::optional<net::DefaultRoute> scriptsVia;
  try {
    scriptsVia = co_await tunnel_files::rewriteScriptsForRouteNow(_runner(), _paths.postUpScript,
                                                                  _paths.preDownScript, _device());
  } catch (const std::exception&) {
    // Scripts that cannot be written keep the last way out; the up goes ahead with them.
    scriptsVia = tunnel_files::bypassViaOfScript(_paths.preDownScript);
  }
  if (_facts.waiting || !_facts.lost) co_return;
  std::vector<std::string> up = tunnel_commands::up(_helperPath(), _paths.configFile, true);
  const std::string failure = co_await _privileged(std::move(up));
  if (failure.empty()) {
    _bypass.via = scriptsVia;
    _bypass.lost = false;
    // The block the up put in place is built for the network of now: a move that failed while
    // the tunnel was lost is no news any more.
    if (_facts.failure && _facts.failure->step == Step::reroute) _facts.failure.reset();
  }
  _facts.interface = _isInterfaceUp();
  // A wish that came meanwhile decides; a switch turned off ended the coming back; a try that
  // failed is followed by the next (_bringBack).
  if (_facts.waiting || !_facts.lost || !_facts.interface) co_return;
  _adoptRunningTunnel();
}

// The machine follows the kill switch: the block while the user wants a tunnel and the switch
// is on, none otherwise (a tunnel that is up keeps its IPv6 guard; without one, the helper's
// down takes the block and whatever else the tunnel left). With neither a tunnel nor a block,
// root's record for the next boot follows the switch for the boot unit's tunnel.
Task<void> VpnService::_followKillSwitch() {
  const bool wanted = _facts.killSwitch && _facts.goal == Goal::up;
  if (wanted == tunnel_files::blockMarked(_paths.guardMarker)) {
    if (_bootRecordOutOfStep()) co_await _followBootUnit();
    co_return;
  }
  if (wanted && !_isInterfaceUp()) co_return;  // the next up puts it in place
  _facts.work = Work::block;  // no status of its own: committed with the step's outcome
  std::vector<std::string> command;
  if (wanted)
    command = tunnel_commands::block(_helperPath());
  else if (_isInterfaceUp())
    command = tunnel_commands::unblock(_helperPath());
  else
    command = tunnel_commands::down(_helperPath(), _device());
  const std::string failure = co_await _privileged(std::move(command));
  _noteOutcome(Step::block, failure);
}

// No tunnel and no block: root's record for the next boot follows the switch, for the boot
// unit's tunnel (root builds it from the unit's own configuration, or forgets it).
Task<void> VpnService::_followBootUnit() {
  _facts.work = Work::block;  // no status of its own: committed with the step's outcome
  std::vector<std::string> command =
      _facts.killSwitch ? tunnel_commands::bootBlock(_helperPath()) : tunnel_commands::unblock(_helperPath());
  const std::string failure = co_await _privileged(std::move(command));
  _noteOutcome(Step::block, failure);
}

// What a tunnel that went without a down left: the helper's down puts the machine back.
Task<void> VpnService::_cleanUp() {
  if (_isInterfaceUp() || !tunnel_files::leftoversFound(_paths.stateDir, _paths.guardMarker)) co_return;
  _facts.work = Work::cleanup;  // no status of its own: committed with the step's outcome
  std::vector<std::string> down = tunnel_commands::down(_helperPath(), _device());
  (void)co_await _privileged(std::move(down));
}

// Someone rewrote the resolver's file while the tunnel is up; the helper puts the tunnel's
// name servers back where it had written them (and does nothing where a resolver service has
// them, or the file still holds them).
Task<void> VpnService::_restoreResolver() {
  if (!_facts.interface || !_facts.established) co_return;
  _facts.work = Work::resolver;  // no status of its own: committed with the step's outcome
  std::vector<std::string> dns = tunnel_commands::dns(_helperPath());
  (void)co_await _privileged(std::move(dns));
  _watches->watchResolver();
}

// The bypass routes follow the machine's way out. Only a route that differs from the one they
// go through (or routes that may be gone) makes a privileged call.
Task<void> VpnService::_reroute() {
  if (_facts.lost) {
    co_await _rerouteLost();
    co_return;
  }
  if (!_facts.interface || !_facts.established || !_bypass.via) co_return;
  _facts.work = Work::reroute;  // no status of its own: committed with the step's outcome
  const std::optional<net::DefaultRoute> now = co_await tunnel_files::defaultRouteOutside(_runner(), _device());
  // A wish that came meanwhile decides; news that came meanwhile is looked at next.
  if (_facts.waiting || !_facts.interface || !_bypass.via) co_return;
  // No way out at all: nothing to move to. The routes follow when a default route comes back.
  if (!now) co_return;
  if (*now == *_bypass.via && !_bypass.lost) co_return;

  if (co_await _moveTo(*now)) _watches->checkAnswersAgain();
}

Task<bool> VpnService::_moveTo(net::DefaultRoute now) {
  const std::string failure = co_await _privileged(tunnel_commands::reroute(_helperPath(), now));
  // Moved half-way, perhaps: the next try moves them again, even to this same route.
  _bypass.lost = !failure.empty();
  if (failure.empty()) _bypass.via = now;
  _noteOutcome(Step::reroute, failure);
  co_return failure.empty();
}

void VpnService::_noteOutcome(Step step, const std::string& failure) {
  _change([&](TunnelFacts& f) {
    if (!failure.empty())
      f.failure = TunnelFailure{step, failure};
    else if (f.failure && f.failure->step == step)
      f.failure.reset();
  });
}

// While the tunnel is lost the block is all that stands between the machine and the open
// network: root follows the new way out with it (its LAN allowance, the way to the endpoint),
// with no prompt, as for a tunnel that is up. The tunnel that comes back rewrites its scripts
// for the same way (_reconnect).
Task<void> VpnService::_rerouteLost() {
  _facts.work = Work::reroute;  // no status of its own: committed with the step's outcome
  const std::optional<net::DefaultRoute> now = co_await tunnel_files::defaultRouteOutside(_runner(), _device());
  if (_facts.waiting || !_facts.lost || _isInterfaceUp()) co_return;
  if (!now) co_return;
  if (_bypass.via && *now == *_bypass.via && !_bypass.lost) co_return;

  co_await _moveTo(*now);
}

Task<std::string> VpnService::_privileged(std::vector<std::string> command) {
  std::string failure;
  try {
    ProcessResult result = co_await _run(std::move(command));
    if (result.exitCode != 0) failure = failureLine(result);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

Task<ProcessResult> VpnService::_run(std::vector<std::string> command) {
  if (_runProgram) return _runProgram(std::move(command));
  return qm::run(std::move(command));
}

tunnel_files::Runner VpnService::_runner() {
  return [weak = weak_from_this()](std::vector<std::string> command) -> Task<ProcessResult> {
    Self self = weak.lock();
    if (!self) return qm::run(std::move(command));
    return self->_run(std::move(command));
  };
}

std::string VpnService::_helperPath() const { return _paths.helpersDir + "/tunnel_helper"; }

std::string VpnService::_device() const { return _interfaceNameFromPath(_paths.configFile); }

bool VpnService::_isInterfaceUp() const { return _watches->interfaceExists(); }

std::string VpnService::_interfaceNameFromPath(const std::string& path) {
  return tunnel_commands::interfaceNameFromPath(path);
}

Task<std::string> VpnService::_writeTempConfig(std::string text) {
  return tunnel_files::writeTempConfig(_runner(), _paths.configFile, std::move(text));
}

Task<std::string> VpnService::_rewriteConfigForLinux(std::string config, std::vector<std::string> bypass) {
  _bypass.ofScripts.reset();
  tunnel_files::Rewritten rewritten = co_await tunnel_files::rewriteForLinux(
      _runner(), std::move(config), std::move(bypass), _paths.postUpScript, _paths.preDownScript, _device());
  _bypass.ofScripts = rewritten.scriptsVia;
  co_return std::move(rewritten.config);
}

}  // namespace qm
