#include "app/services/vpn_service.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/tunnel_paths.h"
#include "platform/system/system_paths.h"

namespace qm {

VpnService::Paths::Paths()
    : configFile(tunnel_paths::kConfigFile),
      postUpScript(tunnel_paths::kPostUpScript),
      preDownScript(tunnel_paths::kPreDownScript),
      systemConfigDir(tunnel_paths::kSystemConfigDir),
      policyDir("/usr/share/polkit-1/actions/"),
      policyCopyDir(tempDir()),
      helpersDir(executableDir() + "/helpers"),
      resolvConf(tunnel_paths::kResolvConf),
      stateDir(tunnel_paths::kStateDir),
      guardMarker(tunnel_paths::kGuardMarker),
      netClassDir("/sys/class/net"),
      bootUnitFile(tunnel_paths::kBootUnitFile) {
  // Builds for tests move root's folders for the helper (QUENMARROW_HELPER_ROOT); the client
  // then looks for root's records where the helper keeps them.
  if (QM_TEST_HOOKS) {
    if (const char* root = std::getenv("QUENMARROW_HELPER_ROOT"); root && *root) {
      stateDir = root + std::string(tunnel_paths::kStateDir);
      guardMarker = root + std::string(tunnel_paths::kGuardMarker);
      bootUnitFile = root + std::string(tunnel_paths::kBootUnitFile);
    }
  }
}

VpnService::VpnService(Paths paths, std::shared_ptr<Clock> clock)
    : _paths(std::move(paths)), _clock(clock ? std::move(clock) : Clock::system()) {}

// Its work ends first: no frame of it resumes into a service that is going.
VpnService::~VpnService() { _scope.dispose(); }

VpnService& VpnService::instance() {
  // Never destroyed: the tunnel state, the stream and its listeners live as long as the process.
  static auto* owner = [] {
    auto* service = new std::shared_ptr<VpnService>(new VpnService(Paths(), nullptr));
    (*service)->_start(AnswerCheck::Timing{});
    return service;
  }();
  return **owner;
}

std::shared_ptr<VpnService> VpnService::createForTesting(Paths paths, AnswerCheck::Timing answerTiming,
                                                         std::shared_ptr<Clock> clock) {
  auto service = std::shared_ptr<VpnService>(new VpnService(std::move(paths), std::move(clock)));
  service->_start(answerTiming);
  return service;
}

// The machine's news reaches the service only while it lives.
template <typename... Args>
std::function<void(Args...)> VpnService::_input(void (VpnService::*handler)(Args...)) {
  return [weak = weak_from_this(), handler](Args... args) {
    if (Self self = weak.lock()) (self.get()->*handler)(args...);
  };
}

void VpnService::_start(AnswerCheck::Timing answerTiming) {
  TunnelWatches::Listeners listeners;
  listeners.link = _input(&VpnService::_onLink);
  listeners.routes = _input<const RouteWatch::News&>(&VpnService::_onRouteNews);
  listeners.resolverChanged = _input(&VpnService::_onResolverChanged);
  listeners.verdict = _input(&VpnService::_onVerdict);
  listeners.wake = _input(&VpnService::_onWake);
  _watches = std::make_unique<TunnelWatches>(
      TunnelWatches::Where{_device(), _paths.resolvConf, _paths.netClassDir, answerTiming}, std::move(listeners));
  _facts.interface = _watches->interfaceExists();
}

// ---- the facts become the status ----------------------------------------------------------------

void VpnService::_commit(Announce announce) {
  // Routes, the resolver and the answers are followed only while a tunnel is there, or coming.
  if (!_facts.interface && _facts.work != Work::up) {
    _watches->tunnelGone();
    // A lost tunnel keeps following the way out: root's block and the tunnel that comes back
    // must go where the machine's default route goes now.
    if (!_facts.lost) _forgetRoutes();
    _facts.answers.reset();
  }
  TunnelStatus next = deriveStatus(_facts);
  if (next == _status && announce == Announce::onChange) return;
  ++_publications;
  _status = next;
  _statusController.publish(std::move(next));
}

// ---- the user's wishes --------------------------------------------------------------------------

Task<void> VpnService::connect(std::string config, std::vector<std::string> bypass) {
  TunnelWish wish;
  wish.up = true;
  wish.config = std::move(config);
  wish.bypass = std::move(bypass);
  return _settle(shared_from_this(), std::move(wish));
}

Task<void> VpnService::disconnect() { return _settle(shared_from_this(), TunnelWish{}); }

Task<void> VpnService::_settle(Self, TunnelWish wish) {
  const bool up = wish.up;
  const unsigned publishedBefore = _publications;
  // A wish of the user's ends a lost tunnel's coming back: the new up, or the down, decides.
  _stopBringingBack();
  _change([&](TunnelFacts& f) {
    f.goal = up ? Goal::up : Goal::down;
    f.waiting = std::move(wish);
    f.lost = false;
  });
  _startDriver();
  co_await _driverIdle;
  // A disconnect that found nothing to take down changed nothing: it is announced all the
  // same, as its callers wait to hear the tunnel's state at its end.
  if (!up && _publications == publishedBefore) _commit(Announce::evenUnchanged);
  if (!up && _facts.interface && _facts.failure && _facts.failure->step == Step::down)
    throw TunnelError(_facts.failure->text);
}

Task<void> VpnService::checkInitialStatus() {
  // Asked of the kernel, not of a program: nothing here fails.
  if (_driverIdle.isSet()) {
    const bool interface = _isInterfaceUp();
    // Root's block is in the kernel only from a user's connect with the kill switch on: that
    // wish still holds.
    const bool blocked = tunnel_files::blockMarked(_paths.guardMarker);
    _facts.interface = interface;
    if (interface) {
      _adoptRunningTunnel();
      if (blocked) _facts.goal = Goal::up;
      // Switched off while no client ran: the tunnel keeps its guard, not the block.
      if (blocked && !_facts.killSwitch) _want(Chore::block);
    } else if (blocked && _facts.killSwitch) {
      _facts.goal = Goal::up;
      _facts.lost = true;
      _watches->watchRoutes();
      _scope.spawn(_bringBack(++_bringBackRound, true));
      // The block may be older than the network (put back at boot before the LAN came up): it
      // follows the way out of now unless the tunnel is back first.
      _want(Chore::reroute);
    } else {
      // A new screen asks: what an earlier attempt failed with is not its news.
      _facts.goal = Goal::none;
      if (_facts.failure && _facts.failure->step == Step::up) _facts.failure.reset();
      if (tunnel_files::leftoversFound(_paths.stateDir, _paths.guardMarker)) _want(Chore::cleanup);
    }
    // Announced even when it did not change: the one asking learns the state from it.
    _commit(Announce::evenUnchanged);
  }
  co_return;
}

Task<void> VpnService::setKillSwitch(bool on) {
  if (!on && _facts.lost) _stopBringingBack();
  _change([&](TunnelFacts& f) {
    f.killSwitch = on;
    if (!on) f.lost = false;
  });
  _want(Chore::block);
  co_await _driverIdle;
}

void VpnService::bootUnitChanged() {
  if (_bootRecordOutOfStep()) _want(Chore::block);
}

// ---- the driver ---------------------------------------------------------------------------------

void VpnService::_want(Chore chore) {
  _chores.add(chore);
  _startDriver();
}

void VpnService::_startDriver() {
  if (!_driverIdle.isSet()) return;
  _driverIdle.reset();
  _scope.spawn(_drive());
}

// Works towards the latest wish, then the chores, until none is left. Exactly one runs at a
// time, so privileged calls never overlap.
Task<void> VpnService::_drive() {
  while (_facts.waiting || !_chores.empty()) {
    std::optional<TunnelWish> wish = std::exchange(_facts.waiting, std::nullopt);
    std::optional<Chore> chore;
    if (wish)
      // Either wish makes the chores moot: the tunnel goes, or a new one starts afresh (its up
      // puts the block in place when the kill switch is on).
      _chores.clear();
    else
      chore = _chores.takeFirst();
    co_await _carryOut(std::move(wish), chore);
    _change([](TunnelFacts& f) { f.work = Work::idle; });
  }
  _driverIdle.set();
  // Whatever the kernel did meanwhile is the truth now.
  _facts.interface = _isInterfaceUp();
  if (_facts.interface && !_facts.established) _adoptRunningTunnel();
  if (!_facts.interface && _facts.established) _tunnelGone();
  _commit();
}

// One step of the driver. Whatever it throws is that step's failure, never the driver's end.
Task<void> VpnService::_carryOut(std::optional<TunnelWish> wish, std::optional<Chore> chore) {
  Step step = Step::up;
  std::exception_ptr thrown;
  try {
    if (wish && wish->up) {
      co_await _bringUp(std::move(*wish));
    } else if (wish) {
      step = Step::down;
      co_await _takeDown();
    } else {
      switch (*chore) {
        case Chore::reconnect: co_await _reconnect(); break;
        case Chore::block: step = Step::block; co_await _followKillSwitch(); break;
        case Chore::cleanup: step = Step::down; co_await _cleanUp(); break;
        case Chore::resolver: step = Step::resolver; co_await _restoreResolver(); break;
        case Chore::reroute: step = Step::reroute; co_await _reroute(); break;
        case Chore::count_: break;
      }
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown) co_return;
  std::string text = "unknown failure";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  _change([&](TunnelFacts& f) {
    f.interface = _isInterfaceUp();
    f.failure = TunnelFailure{step, text};
  });
}

// ---- the machine's news -------------------------------------------------------------------------

// Kernel news of the tunnel's interface. While a command runs, the command reads the
// interface itself when it ends; the news is a fact all the same.
void VpnService::_onLink(bool exists) {
  if (!_driverIdle.isSet()) {
    _facts.interface = exists;
  } else if (exists && !_facts.established) {
    _facts.interface = true;
    _adoptRunningTunnel();
  } else if (!exists) {
    _tunnelGone();
  }
  _commit();
}

void VpnService::_onRouteNews(const RouteWatch::News& news) {
  const auto& lost = news.lost;
  if (_bypass.via && (news.unsure || std::find(lost.begin(), lost.end(), _bypass.via->device) != lost.end()))
    _bypass.lost = true;
  _want(Chore::reroute);
}

void VpnService::_onResolverChanged() {
  if (_watches->resolverRewritten()) _want(Chore::resolver);
}

void VpnService::_onVerdict(bool answers) {
  _change([&](TunnelFacts& f) { f.answers = answers; });
}

void VpnService::_onWake() { _watches->checkAnswersAgain(); }

// A tunnel this process did not bring up (the boot unit, a terminal, a lost tunnel back): it
// is ours to take down.
void VpnService::_adoptRunningTunnel() {
  const std::string name = _device();
  _interfaceName = name;
  _configPath = tunnel_files::entryExists(_paths.configFile) ? _paths.configFile
                                                              : _paths.systemConfigDir + name + ".conf";
  _facts.established = true;
  // However it came back, a lost tunnel is found.
  _facts.lost = false;
  _stopBringingBack();
  _watches->watchResolver();
  if (!_watches->checkingAnswers()) {
    _facts.answers.reset();
    _watches->checkAnswers(tunnel_files::readText(_paths.configFile));
  }
  // Asked again about a tunnel it already follows (the initial check of a new screen): the
  // routes are where the last move put them, not where the script first did.
  if (!_watches->watchingRoutes()) {
    if (std::optional<net::DefaultRoute> via = tunnel_files::bypassViaOfScript(_paths.preDownScript)) {
      _watches->watchRoutes();
      _bypass.via = via;
      // The network may have changed while no client followed it.
      _want(Chore::reroute);
    }
  }
}

// The interface is gone, by the user's down or without it: this is where a tunnel's death is
// decided. With the kill switch on, a tunnel that went by itself is lost: the block stays, the
// status is "connecting" (lost), and `_bringBack` tries to bring it back. Without it, a tunnel
// that went by itself left the resolver and the guard as they were while it was up: the
// helper's down puts them back.
void VpnService::_tunnelGone() {
  const bool unwished = _facts.established && _facts.work != Work::down;
  _facts.interface = false;
  _facts.established = false;
  _interfaceName.reset();
  _configPath.reset();
  if (unwished && _facts.killSwitch && _facts.goal == Goal::up) {
    _facts.lost = true;
    _watches->watchRoutes();
    _scope.spawn(_bringBack(++_bringBackRound, false));
    return;
  }
  if (unwished && tunnel_files::leftoversFound(_paths.stateDir, _paths.guardMarker)) _want(Chore::cleanup);
  if (_bootRecordOutOfStep()) _want(Chore::block);
}

// A lost tunnel comes back through the driver, waiting 1, 2, 4 … up to 30 s before each try
// (none before the first when `atOnce`), until it is back, the user wished otherwise or the
// switch went off (each ends this round).
Task<void> VpnService::_bringBack(unsigned round, bool atOnce) {
  unsigned waitMs = 0;
  while (_facts.lost && round == _bringBackRound) {
    if (!atOnce) {
      waitMs = waitMs == 0 ? 1000 : std::min(waitMs * 2, 30000u);
      co_await _clock->sleep(waitMs);
      if (!_facts.lost || round != _bringBackRound) co_return;
    }
    atOnce = false;
    _want(Chore::reconnect);
    co_await _driverIdle;
  }
}

void VpnService::_stopBringingBack() {
  ++_bringBackRound;
  _chores.drop(Chore::reconnect);
}

// Root keeps a block for the next boot while the boot unit's tunnel is enabled and the switch
// is on, whatever the user wished here. A tunnel or a block in place keeps root's record in step
// by itself; with neither, only the client can tell root the switch, and does so only when the
// record (visible to all in root's state folder) says otherwise.
bool VpnService::_bootRecordOutOfStep() const {
  if (_isInterfaceUp() || tunnel_files::blockMarked(_paths.guardMarker)) return false;
  const bool wanted = _facts.killSwitch && tunnel_files::entryExists(_paths.bootUnitFile);
  return wanted != tunnel_files::entryExists(_paths.stateDir + "/" + std::string(tunnel_paths::kBootBlockName));
}

void VpnService::_forgetRoutes() {
  _watches->dropRoutes();
  _bypass.via.reset();
  _bypass.lost = false;
  _chores.drop(Chore::reroute);
  if (_facts.failure && _facts.failure->step == Step::reroute) _facts.failure.reset();
}

}  // namespace qm
