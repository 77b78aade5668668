#include "app/services/vpn_service.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include "app/services/config_rewrite.h"
#include "base/root_only.h"
#include "base/route_script.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "platform/async/sleep.h"
#include "platform/files/file_watch.h"
#include "platform/async/spawn.h"
#include "platform/build_settings.h"
#include "platform/files/own_files.h"
#include "platform/glib_handles.h"
#include "platform/system/system_paths.h"

namespace qm {
namespace {

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The whole file, links followed; nothing when it cannot be read.
std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string xmlEscaped(const std::string& text) {
  GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

// The first default route of `ip route show default` that does not go through `tunnel`: a
// tunnel carrying everything may add one through itself, and the bypass routes must never.
std::optional<net::DefaultRoute> defaultRouteOutside(std::string_view ipRouteOutput, std::string_view tunnel) {
  text::LineReader lines(ipRouteOutput);
  for (std::string_view line; lines.next(line);) {
    const std::optional<net::DefaultRoute> route = net::firstDefaultRoute(line);
    if (route && route->device != tunnel) return route;
  }
  return std::nullopt;
}

}  // namespace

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
      netClassDir("/sys/class/net") {
  // Builds for tests move root's folders for the helper (QUENMARROW_HELPER_ROOT); the client
  // then looks for root's records where the helper keeps them.
  if (QM_TEST_HOOKS) {
    if (const char* root = std::getenv("QUENMARROW_HELPER_ROOT"); root && *root) {
      stateDir = root + std::string(tunnel_paths::kStateDir);
      guardMarker = root + std::string(tunnel_paths::kGuardMarker);
    }
  }
}

VpnService::VpnService(Paths paths, AnswerCheck::Timing answerTiming)
    : _paths(std::move(paths)), _answerTiming(answerTiming) {
  // Raw `this`: the watch is a member and goes with the service.
  _link = std::make_unique<LinkWatch>(_interfaceNameFromPath(_paths.configFile), [this](bool exists) { _onLink(exists); });
  _interface = _link->exists();
}

VpnService::~VpnService() { _stopReconnecting(); }

VpnService& VpnService::instance() {
  // Never destroyed: the tunnel state, the stream and its listeners live as long as the process.
  static auto* owner = new std::shared_ptr<VpnService>(new VpnService(Paths(), AnswerCheck::Timing{}));
  return **owner;
}

std::shared_ptr<VpnService> VpnService::createForTesting(Paths paths, AnswerCheck::Timing answerTiming) {
  return std::shared_ptr<VpnService>(new VpnService(std::move(paths), answerTiming));
}

std::string VpnService::actionId() { return std::string(build::kVendorPrefix) + ".vpn.awgquick"; }

std::string VpnService::policyFileName() { return std::string(build::kVendorPrefix) + ".vpn.policy"; }

std::string VpnService::_helperPath() const { return _paths.helpersDir + "/tunnel_helper"; }

std::string VpnService::policyDocument(const std::string& actionId, const std::string& helper) {
  std::string doc;
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1//EN\"\n";
  doc += " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n";
  doc += "<policyconfig>\n";
  doc += "  <action id=\"" + xmlEscaped(actionId) + "\">\n";
  doc += "    <description>Управление VPN-туннелем Quenmarrow</description>\n";
  doc += "    <message>Приложению Quenmarrow VPN нужны права для управления сетевым туннелем</message>\n";
  doc += "    <icon_name>network-vpn</icon_name>\n";
  doc += "    <defaults>\n";
  doc += "      <allow_any>no</allow_any>\n";
  doc += "      <allow_inactive>no</allow_inactive>\n";
  doc += "      <allow_active>yes</allow_active>\n";
  doc += "    </defaults>\n";
  doc += "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + xmlEscaped(helper) + "</annotate>\n";
  doc += "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n";
  doc += "  </action>\n";
  doc += "</policyconfig>\n";
  return doc;
}

std::string statusText(const TunnelStatus& status) {
  switch (status.state) {
    case VpnState::connecting: return "connecting";
    case VpnState::connected: return "connected";
    case VpnState::error: return "error: " + status.error;
    case VpnState::disconnected: break;
  }
  return "disconnected";
}

std::string failureLine(const ProcessResult& result) {
  constexpr std::string_view kOwn = "tunnel_helper: ";
  std::string own, first;
  text::LineReader lines(result.stderrText);
  for (std::string_view line; lines.next(line);) {
    line = text::trimmed(line);
    if (line.empty()) continue;
    if (first.empty()) first = std::string(line);
    if (line.starts_with(kOwn)) own = std::string(line.substr(kOwn.size()));
  }
  std::string chosen = !own.empty() ? own : first;
  if (chosen.empty()) return "exit " + std::to_string(result.exitCode);
  // The tool's whole transcript is for whoever reads the journal, not for the screen.
  if (text::trimmed(result.stderrText) != chosen && text::trimmed(result.stderrText) != kOwn.data() + chosen)
    std::fprintf(stderr, "quenmarrow_vpn: the tunnel helper said:\n%s%s", result.stderrText.c_str(),
                 result.stderrText.ends_with('\n') ? "" : "\n");
  return chosen;
}

// ---- the facts become the status ----------------------------------------------------------------

TunnelStatus VpnService::_derive() const {
  TunnelStatus status = _deriveState();
  status.silent = status.state == VpnState::connected && _answers == false;
  status.lost = status.state == VpnState::connecting && _lost;
  return status;
}

TunnelStatus VpnService::_deriveState() const {
  const bool upUnderWay = (_wanted && _wanted->up) || _work == Work::up;
  const bool downUnderWay = (_wanted && !_wanted->up) || _work == Work::down;
  if (_goal == Goal::up && (upUnderWay || (_lost && !_interface))) return {VpnState::connecting, {}};
  if (_goal == Goal::down && downUnderWay) {
    // What is there stays what it was until it is gone: a cancelled connect never shows
    // "connected", a tunnel going down shows "connected" until it has.
    if (_interface && _established)
      return {VpnState::connected, !_downFailure.empty() ? _downFailure : _rerouteFailure};
    if (_interface || _work == Work::up) return {VpnState::connecting, {}};
  }
  if (_interface)
    return {VpnState::connected, !_downFailure.empty()    ? _downFailure
                                 : !_blockFailure.empty() ? _blockFailure
                                                          : _rerouteFailure};
  if (_goal == Goal::up && !_upFailure.empty()) return {VpnState::error, _upFailure};
  return {VpnState::disconnected, {}};
}

bool VpnService::_update() {
  // Routes and the resolver are followed only while a tunnel is there, or coming.
  if (!_interface && _work != Work::up) {
    _forgetRoutes();
    _resolverWatch.reset();
    _resolverSeen.reset();
    _answerCheck.reset();
    _sleepWatch.reset();
    _answers.reset();
  }
  TunnelStatus next = _derive();
  if (next == _status) return false;
  _publish(std::move(next));
  return true;
}

void VpnService::_publish(TunnelStatus status) {
  ++_publications;
  _status = status;
  _statusController.publish(std::move(status));
}

// ---- the user's wishes --------------------------------------------------------------------------

Task<void> VpnService::connect(std::string config, std::vector<std::string> bypass) {
  Wish wish;
  wish.up = true;
  wish.config = std::move(config);
  wish.bypass = std::move(bypass);
  return _settle(shared_from_this(), std::move(wish));
}

Task<void> VpnService::disconnect() { return _settle(shared_from_this(), Wish{}); }

Task<void> VpnService::checkInitialStatus() {
  // Asked of the kernel, not of a program: nothing here fails.
  if (!_driving) {
    _interface = _isInterfaceUp();
    // Root's block is in the kernel only from a user's connect with the kill switch on: that
    // wish still holds.
    const bool blocked = _blockMarked();
    if (_interface) {
      _adoptRunningTunnel();
      if (blocked) _goal = Goal::up;
      // Switched off while no client ran: the tunnel keeps its guard, not the block.
      if (blocked && !_killSwitch) {
        _blockWanted = true;
        _startDriver();
      }
    } else if (blocked && _killSwitch) {
      _goal = Goal::up;
      _lost = true;
      _reconnectWanted = true;
      _startDriver();
    } else {
      // A new screen asks: what an earlier attempt failed with is not its news.
      _goal = Goal::none;
      _upFailure.clear();
      if (_leftoversFound()) {
        _cleanupWanted = true;
        _startDriver();
      }
    }
    // Announced even when it did not change: the one asking learns the state from it.
    if (!_update()) _publish(_status);
  }
  co_return;
}

Task<void> VpnService::setKillSwitch(bool on) {
  _killSwitch = on;
  if (!on && _lost) {
    _lost = false;
    _stopReconnecting();
    _update();
  }
  _blockWanted = true;
  Completion<bool> settled;
  _settled.push_back(settled);
  _startDriver();
  co_await settled;
}

Task<void> VpnService::_settle(Self, Wish wish) {
  const bool up = wish.up;
  const unsigned publishedBefore = _publications;
  _goal = up ? Goal::up : Goal::down;
  _wanted = std::move(wish);
  // A wish of the user's ends a lost tunnel's coming back: the new up, or the down, decides.
  _lost = false;
  _stopReconnecting();
  _update();
  Completion<bool> settled;
  _settled.push_back(settled);
  _startDriver();
  co_await settled;
  // A disconnect that found nothing to take down changed nothing: it is announced all the
  // same, as its callers wait to hear the tunnel's state at its end.
  if (!up && _publications == publishedBefore) _publish(_status);
  if (!up && _interface && !_downFailure.empty()) throw TunnelError(_downFailure);
}

void VpnService::_startDriver() {
  if (!_driving) spawn(_drive(shared_from_this()));
}

// Works towards the latest wish, then the chores, until none is left. Exactly one runs at a
// time, so privileged calls never overlap.
Task<void> VpnService::_drive(Self) {
  _driving = true;
  while (_wanted || _rerouteWanted || _resolverWanted || _cleanupWanted || _reconnectWanted || _blockWanted) {
    if (_wanted) {
      Wish next = std::move(*_wanted);
      _wanted.reset();
      // Either wish makes the chores moot: the tunnel goes, or a new one starts afresh (its up
      // puts the block in place when the kill switch is on).
      _rerouteWanted = _resolverWanted = _cleanupWanted = _reconnectWanted = _blockWanted = false;
      if (next.up)
        co_await _bringUp(std::move(next));
      else
        co_await _takeDown();
    } else if (_reconnectWanted) {
      co_await _reconnect();
    } else if (_blockWanted) {
      co_await _followKillSwitch();
    } else if (_cleanupWanted) {
      co_await _cleanUp();
    } else if (_resolverWanted) {
      co_await _restoreResolver();
    } else {
      co_await _reroute();
    }
    _work = Work::idle;
    _update();
  }
  _driving = false;
  // Whatever the kernel did meanwhile is the truth now.
  _interface = _isInterfaceUp();
  if (_interface && !_established) _adoptRunningTunnel();
  if (!_interface && _established) _tunnelGone();
  _update();
  for (auto& waiter : std::exchange(_settled, {})) waiter.set(true);
}

// A privileged call whose failure is a text: empty when it went through.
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

Task<void> VpnService::_bringUp(Wish wish) {
  _work = Work::up;
  _upFailure.clear();
  _downFailure.clear();
  _blockFailure.clear();
  _update();
  co_await _ensurePolkitPolicy();
  // A newer wish came while the policy was looked after: this up never starts.
  if (_wanted) co_return;

  if (_interfaceName && _isInterfaceUp()) {
    std::vector<std::string> down = _downCmd(_configPath, *_interfaceName);
    // the old tunnel is the helper's to clean up; the new one goes ahead regardless
    (void)co_await _privileged(std::move(down));
  }
  _established = false;
  _interfaceName.reset();
  _configPath.reset();
  _forgetRoutes();
  if (_wanted) co_return;

  std::string failure;
  try {
    // Watched from before the probe: a change between the probe and "connected" is not missed.
    if (!wish.bypass.empty()) _watchRoutes();
    const std::string config = wish.config;
    std::string rewritten = co_await _rewriteConfigForLinux(std::move(wish.config), std::move(wish.bypass));
    std::string path = co_await _writeTempConfig(std::move(rewritten));
    _configPath = path;
    _interfaceName = _interfaceNameFromPath(path);
    if (_wanted) co_return;
    std::vector<std::string> up = _upCmd(path);
    ProcessResult result = co_await _run(std::move(up));
    _interface = _isInterfaceUp();
    if (result.exitCode == 0) _bypassVia = _scriptsVia;
    // Superseded while it ran: the next wish decides (a cancelled connect stays "connecting"
    // until its tunnel is down again).
    if (_wanted) co_return;
    if (result.exitCode == 0) {
      _established = _interface;
      _watchResolver();
      _checkAnswer(config);
      co_return;
    }
    failure = failureLine(result);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  _upFailure = failure;
}

Task<void> VpnService::_takeDown() {
  _work = Work::down;
  _downFailure.clear();
  _update();
  if (_isInterfaceUp() || _leftoversFound()) {
    const std::string name = _interfaceName ? *_interfaceName : _interfaceNameFromPath(_paths.configFile);
    std::vector<std::string> down = _downCmd(_configPath, name);
    const std::string failure = co_await _privileged(std::move(down));
    _interface = _isInterfaceUp();
    // The interface, not the exit code, says whether the tunnel is down.
    if (_interface) {
      _downFailure = failure.empty() ? "the tunnel is still up" : failure;
      co_return;
    }
  }
  _tunnelGone();
}

// The bypass routes follow the machine's way out. Only a route that differs from the one they
// go through (or routes that may be gone) makes a privileged call.
Task<void> VpnService::_reroute() {
  _rerouteWanted = false;
  if (!_interface || !_established || !_bypassVia) co_return;
  _work = Work::reroute;
  const std::optional<net::DefaultRoute> now = co_await _getDefaultRoute();
  // A wish that came meanwhile decides; news that came meanwhile is looked at next.
  if (_wanted || !_interface || !_bypassVia) co_return;
  // No way out at all: nothing to move to. The routes follow when a default route comes back.
  if (!now) co_return;
  if (*now == *_bypassVia && !_bypassLost) co_return;

  std::vector<std::string> reroute = _rerouteCmd(*now);
  const std::string failure = co_await _privileged(std::move(reroute));
  if (!failure.empty()) {
    // Moved half-way, perhaps: the next try moves them again, even to this same route.
    _bypassLost = true;
    _rerouteFailure = failure;
    co_return;
  }
  _bypassVia = now;
  _bypassLost = false;
  _rerouteFailure.clear();
  // The tunnel's own packets may take the new way too: ask again whether it answers.
  if (_answerCheck) _answerCheck->start();
}

// Someone rewrote the resolver's file while the tunnel is up; the helper puts the tunnel's
// name servers back where it had written them (and does nothing where a resolver service has
// them, or the file still holds them).
Task<void> VpnService::_restoreResolver() {
  _resolverWanted = false;
  if (!_interface || !_established) co_return;
  _work = Work::resolver;
  // Named first: g++ 12 cannot take a braced list inside a co_await.
  std::vector<std::string> dns = {"pkexec", _helperPath(), "dns"};
  (void)co_await _privileged(std::move(dns));
  _resolverSeen = readTextFile(_paths.resolvConf);
}

// A lost tunnel comes back with the files it went up with, the block held all along.
Task<void> VpnService::_reconnect() {
  _reconnectWanted = false;
  if (!_lost || _isInterfaceUp()) co_return;
  _work = Work::up;
  _update();
  std::vector<std::string> up = {"pkexec", _helperPath(), "up", _paths.configFile, "block"};
  (void)co_await _privileged(std::move(up));
  _interface = _isInterfaceUp();
  // A wish that came meanwhile decides; a switch turned off ended the coming back.
  if (_wanted || !_lost) co_return;
  if (!_interface) {
    _scheduleReconnect();
    co_return;
  }
  _lost = false;
  _reconnectDelayMs = 0;
  _adoptRunningTunnel();
}

void VpnService::_scheduleReconnect() {
  if (_reconnectTimer) return;
  _reconnectDelayMs = _reconnectDelayMs == 0 ? 1000 : std::min(_reconnectDelayMs * 2, 30000u);
  _reconnectTimer = g_timeout_source_new(_reconnectDelayMs);
  // Raw `this`: the timer is a member's and goes with the service.
  g_source_set_callback(
      _reconnectTimer,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<VpnService*>(data);
        g_source_unref(self->_reconnectTimer);
        self->_reconnectTimer = nullptr;
        self->_reconnectWanted = true;
        self->_startDriver();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(_reconnectTimer, g_main_context_get_thread_default());
}

void VpnService::_stopReconnecting() {
  dropSource(_reconnectTimer);
  _reconnectDelayMs = 0;
  _reconnectWanted = false;
}

// The machine follows the kill switch: the block while the user wants a tunnel and the switch
// is on, none otherwise (a tunnel that is up keeps its IPv6 guard; without one, the helper's
// down takes the block and whatever else the tunnel left).
Task<void> VpnService::_followKillSwitch() {
  _blockWanted = false;
  const bool wanted = _killSwitch && _goal == Goal::up;
  if (wanted == _blockMarked()) co_return;
  if (wanted && !_isInterfaceUp()) co_return;  // the next up puts it in place
  _work = Work::block;
  std::vector<std::string> command;
  if (wanted)
    command = {"pkexec", _helperPath(), "block"};
  else if (_isInterfaceUp())
    command = {"pkexec", _helperPath(), "unblock"};
  else
    command = _downCmd(std::nullopt, _interfaceNameFromPath(_paths.configFile));
  _blockFailure = co_await _privileged(std::move(command));
}

// The mark root leaves says its table blocks (the kill switch).
bool VpnService::_blockMarked() const {
  const std::optional<std::string> mark = readTextFile(_paths.guardMarker);
  return mark && mark->starts_with("block");
}

// What a tunnel that went without a down left: the helper's down puts the machine back.
Task<void> VpnService::_cleanUp() {
  _cleanupWanted = false;
  if (_isInterfaceUp() || !_leftoversFound()) co_return;
  _work = Work::cleanup;
  std::vector<std::string> down = _downCmd(std::nullopt, _interfaceNameFromPath(_paths.configFile));
  (void)co_await _privileged(std::move(down));
}

void VpnService::_onRouteNews(const RouteWatch::News& news) {
  if (_bypassVia && (news.unsure || std::find(news.lost.begin(), news.lost.end(), _bypassVia->device) != news.lost.end()))
    _bypassLost = true;
  _rerouteWanted = true;
  _startDriver();
}

void VpnService::_watchRoutes() {
  if (!_routes)
    // Raw `this`: the watch is a member and goes with the service.
    _routes = std::make_unique<RouteWatch>(_interfaceNameFromPath(_paths.configFile),
                                           [this](const RouteWatch::News& news) { _onRouteNews(news); });
}

void VpnService::_forgetRoutes() {
  _routes.reset();
  _bypassVia.reset();
  _bypassLost = false;
  _rerouteWanted = false;
  _rerouteFailure.clear();
}

void VpnService::_watchResolver() {
  _resolverSeen = readTextFile(_paths.resolvConf);
  // Raw `this`: the watch is a member and goes with the service.
  if (!_resolverWatch) _resolverWatch = std::make_unique<FileWatch>(_paths.resolvConf, [this] { _onResolverChanged(); });
}

void VpnService::_onResolverChanged() {
  // Its own writes (the helper's, resolvconf's) leave the file as it was seen after them.
  if (readTextFile(_paths.resolvConf) == _resolverSeen) return;
  _resolverWanted = true;
  _startDriver();
}

// A new check of whether the tunnel answers, probing the configuration's name server (meant to
// be reached through the tunnel) or the internet probe's address; it checks again after every
// wake of the machine.
void VpnService::_checkAnswer(const std::optional<std::string>& config) {
  const std::string device = _interfaceNameFromPath(_paths.configFile);
  const std::string target = probeTargetOf(config.value_or(""), "1.1.1.1");
  _answers.reset();
  // Raw `this`: the check is a member and goes with the service.
  _answerCheck = std::make_unique<AnswerCheck>(
      _paths.netClassDir + "/" + device + "/statistics/rx_bytes",
      [device, target] { return probeThrough(device, target, 53); }, [this](bool answers) { _onVerdict(answers); },
      _answerTiming);
  if (!_sleepWatch)
    _sleepWatch = std::make_unique<SleepWatch>([this] {
      if (_answerCheck) _answerCheck->start();
    });
  _answerCheck->start();
}

void VpnService::_onVerdict(bool answers) {
  _answers = answers;
  _update();
}

// Root's record of a resolver it changed, or the mark of its guard: a tunnel that never came
// down left them.
bool VpnService::_leftoversFound() const {
  for (std::string_view name : {tunnel_paths::kOurResolvConfName, tunnel_paths::kResolvconfRecordName})
    if (entryExists(_paths.stateDir + "/" + std::string(name))) return true;
  return entryExists(_paths.guardMarker);
}

// Where the bypass routes of a tunnel brought up by an earlier run of the client go: its own
// PreDown script says, when it is the client's and holds routes.
std::optional<net::DefaultRoute> VpnService::_bypassViaOfScript() const {
  struct stat st {};
  if (lstat(_paths.preDownScript.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid())
    return std::nullopt;
  const std::string text = readTextFile(_paths.preDownScript).value_or("");
  try {
    net::BypassRoutes routes = net::parseRouteScript(text, net::RouteVerb::Del);
    if (!routes.networks.empty()) return routes.via;
  } catch (const net::RouteScriptRefused&) {
  }
  return std::nullopt;
}

// A tunnel this process did not bring up (the boot unit, a terminal): it is ours to take down.
void VpnService::_adoptRunningTunnel() {
  const std::string name = _interfaceNameFromPath(_paths.configFile);
  _interfaceName = name;
  _configPath = entryExists(_paths.configFile) ? _paths.configFile : _paths.systemConfigDir + name + ".conf";
  _established = true;
  // However it came back, a lost tunnel is found.
  _lost = false;
  _stopReconnecting();
  _watchResolver();
  if (!_answerCheck) _checkAnswer(readTextFile(_paths.configFile));
  // Asked again about a tunnel it already follows (the initial check of a new screen): the
  // routes are where the last move put them, not where the script first did.
  if (!_routes) {
    if (std::optional<net::DefaultRoute> via = _bypassViaOfScript()) {
      _watchRoutes();
      _bypassVia = via;
      // The network may have changed while no client followed it.
      _rerouteWanted = true;
      _startDriver();
    }
  }
}

// The interface is gone, by the user's down or without it.
void VpnService::_tunnelGone() {
  const bool unwished = _established && _work != Work::down;
  _interface = false;
  _established = false;
  _interfaceName.reset();
  _configPath.reset();
  // With the kill switch on, a tunnel that went by itself is lost: the block stays and the
  // tunnel comes back.
  if (unwished && _killSwitch && _goal == Goal::up) {
    _lost = true;
    _scheduleReconnect();
    return;
  }
  // A tunnel that went by itself left the resolver and the guard as they were while it was up.
  if (unwished && _leftoversFound()) {
    _cleanupWanted = true;
    _startDriver();
  }
}

// Kernel news of the tunnel's interface. While a command runs, the command reads the
// interface itself when it ends; the news is a fact all the same.
void VpnService::_onLink(bool exists) {
  if (_driving) {
    _interface = exists;
  } else if (exists && !_established) {
    _interface = true;
    _adoptRunningTunnel();
  } else if (!exists) {
    _tunnelGone();
  }
  _update();
}

Task<ProcessResult> VpnService::_run(std::vector<std::string> command) { return qm::run(std::move(command)); }

std::vector<std::string> VpnService::_upCmd(const std::string& configPath) const {
  if (_killSwitch) return {"pkexec", _helperPath(), "up", configPath, "block"};
  return {"pkexec", _helperPath(), "up", configPath};
}

std::vector<std::string> VpnService::_downCmd(const std::optional<std::string>& configPath,
                                              const std::string& interfaceName) const {
  return {"pkexec", _helperPath(), "down", configPath ? *configPath : interfaceName};
}

std::vector<std::string> VpnService::_rerouteCmd(const net::DefaultRoute& via) const {
  return {"pkexec", _helperPath(), "reroute", net::toString(via.gateway), via.device};
}

bool VpnService::_isInterfaceUp() const { return _link->exists(); }

std::string VpnService::_interfaceNameFromPath(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  if (name.ends_with(".conf")) name.resize(name.size() - 5);
  return name;
}

Task<std::string> VpnService::_writeTempConfig(std::string text) {
  const std::string file = _paths.configFile;
  const std::string dir = directoryOf(file);
  ensureOwnDirectory(dir, 0700);
  std::vector<std::string> chmodDir = {"chmod", "700", dir};
  co_await _run(std::move(chmodDir));
  writeOwnFile(file, text, 0600);
  std::vector<std::string> chmodFile = {"chmod", "600", file};
  co_await _run(std::move(chmodFile));
  co_return file;
}

Task<void> VpnService::_ensurePolkitPolicy() {
  const std::string policyPath = _paths.policyDir + policyFileName();
  if (entryExists(policyPath)) co_return;  // installed once, never replaced
  // Without a helper that only root can change there is no policy: pkexec then asks for an
  // administrator's password instead of handing out root to whoever can swap the helper.
  const std::optional<std::string> helper = rootonly::rootOwnedFile(_helperPath());
  if (!helper) co_return;

  const std::string copy = _paths.policyCopyDir + "/" + policyFileName();
  try {
    writeOwnFile(copy, policyDocument(actionId(), *helper), 0644);
  } catch (...) {
    co_return;  // a link or someone else's file at the copy's path: not ours to touch
  }
  int exitCode = -1;
  try {
    std::vector<std::string> install = {"pkexec", "install", "-m", "644", copy, policyPath};
    ProcessResult result = co_await _run(std::move(install));
    exitCode = result.exitCode;
  } catch (...) {
    exitCode = -1;
  }
  removeQuietly(copy);
  // polkit reads new actions a moment after the file appears
  if (exitCode == 0) co_await sleepFor(400);
}

Task<std::string> VpnService::_rewriteConfigForLinux(std::string config, std::vector<std::string> bypass) {
  std::optional<net::DefaultRoute> via;
  if (!bypass.empty()) via = co_await _getDefaultRoute();
  _scriptsVia.reset();
  {
    // Written and released before any child process starts: with a long bypass list the texts
    // are megabytes, and every page the parent holds makes each fork dearer.
    config_rewrite::RouteScripts scripts = config_rewrite::buildRouteScripts(bypass, via);
    if (scripts.routed) _scriptsVia = via;
    writeOwnFile(_paths.postUpScript, scripts.postUp, 0700);
    writeOwnFile(_paths.preDownScript, scripts.preDown, 0700);
  }
  std::vector<std::string> chmod = {"chmod", "+x", _paths.postUpScript, _paths.preDownScript};
  co_await _run(std::move(chmod));
  co_return config_rewrite::rewriteConfigText(config, !bypass.empty(), _paths.postUpScript, _paths.preDownScript);
}

// The gateway and the device come from one run of `ip` and from one line of its output, so
// they always belong to the same route.
Task<std::optional<net::DefaultRoute>> VpnService::_getDefaultRoute() {
  std::vector<std::string> command = {"ip", "route", "show", "default"};
  std::optional<net::DefaultRoute> via;
  try {
    ProcessResult result = co_await _run(std::move(command));
    via = defaultRouteOutside(result.stdoutText, _interfaceNameFromPath(_paths.configFile));
  } catch (...) {
    via.reset();
  }
  co_return via;
}

}  // namespace qm
