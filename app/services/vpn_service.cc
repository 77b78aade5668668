#include "app/services/vpn_service.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include "app/services/config_rewrite.h"
#include "base/route_script.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "platform/async/sleep.h"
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

bool entryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Nobody but root can change what `st` is or holds. In a sticky directory others may add
// names but cannot rename or remove root's, so /tmp above a root-owned directory is fine.
bool onlyRootCanChange(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

// The helper's resolved path when it and every directory above it can be changed by root
// alone; nothing otherwise. Only such a helper may be run without a password: a helper in a
// user's build tree could be replaced by that user and would hand out root.
std::optional<std::string> rootOwnedHelper(const std::string& helper) {
  char buf[PATH_MAX];
  if (!realpath(helper.c_str(), buf)) return std::nullopt;
  std::string resolved = buf;
  struct stat st {};
  if (lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  std::string dir = resolved;
  do {
    dir = directoryOf(dir);
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !onlyRootCanChange(st)) return std::nullopt;
  } while (dir != "/");
  return resolved;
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
      helpersDir(executableDir() + "/helpers") {}

VpnService::VpnService(Paths paths) : _paths(std::move(paths)) {
  // Raw `this`: the watch is a member and goes with the service.
  _link = std::make_unique<LinkWatch>(_interfaceNameFromPath(_paths.configFile), [this](bool exists) { _onLink(exists); });
}

VpnService& VpnService::instance() {
  // Never destroyed: the tunnel state, the stream and its listeners live as long as the process.
  static auto* owner = new std::shared_ptr<VpnService>(new VpnService(Paths()));
  return **owner;
}

std::shared_ptr<VpnService> VpnService::createForTesting(Paths paths) {
  return std::shared_ptr<VpnService>(new VpnService(std::move(paths)));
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

Task<void> VpnService::connect(std::string config, std::vector<std::string> bypass) {
  Wish wish;
  wish.up = true;
  wish.config = std::move(config);
  wish.bypass = std::move(bypass);
  return _settle(shared_from_this(), std::move(wish));
}

Task<void> VpnService::disconnect() { return _settle(shared_from_this(), Wish{}); }

Task<void> VpnService::checkInitialStatus() {
  // Asked of the kernel, not of a program: nothing can fail here.
  if (!_driving) {
    if (_isInterfaceUp())
      _adoptRunningTunnel();
    else
      _emit({VpnState::disconnected, {}});
  }
  co_return;
}

Task<void> VpnService::_settle(Self self, Wish wish) {
  const bool up = wish.up;
  _wanted = std::move(wish);
  if (up && _status.state != VpnState::connecting) _emit({VpnState::connecting, {}});
  Completion<bool> settled;
  _settled.push_back(settled);
  if (!_driving) spawn(_drive(self));
  co_await settled;
  if (!up && _status.state == VpnState::connected && !_downFailure.empty()) throw TunnelError(_downFailure);
}

// Works towards the latest wish until none is left. Exactly one runs at a time, so privileged
// calls never overlap.
Task<void> VpnService::_drive(Self) {
  _driving = true;
  while (_wanted || _rerouteWanted) {
    if (!_wanted) {
      co_await _reroute();
      continue;
    }
    Wish next = std::move(*_wanted);
    _wanted.reset();
    // Either wish makes a pending move moot: the tunnel goes, or a new one probes afresh.
    _rerouteWanted = false;
    if (next.up)
      co_await _bringUp(std::move(next));
    else
      co_await _takeDown();
  }
  _driving = false;
  // Whatever the kernel did meanwhile is the truth now.
  const bool exists = _isInterfaceUp();
  if (exists && _status.state != VpnState::connected) _adoptRunningTunnel();
  if (!exists && _status.state == VpnState::connected) {
    _interfaceName.reset();
    _configPath.reset();
    _emit({VpnState::disconnected, {}});
  }
  for (auto& waiter : std::exchange(_settled, {})) waiter.set(true);
}

Task<void> VpnService::_bringUp(Wish wish) {
  _downFailure.clear();
  co_await _ensurePolkitPolicy();
  // A newer wish came while the policy was looked after: this up never starts.
  if (_wanted) co_return;

  if (_interfaceName && _isInterfaceUp()) {
    std::vector<std::string> down = _downCmd(_configPath, *_interfaceName);
    try {
      co_await _run(std::move(down));
    } catch (...) {
      // the old tunnel is the helper's to clean up; the new one goes ahead regardless
    }
  }
  _interfaceName.reset();
  _configPath.reset();
  _forgetRoutes();
  if (_wanted) co_return;

  std::string failure;
  try {
    // Watched from before the probe: a change between the probe and "connected" is not missed.
    if (!wish.bypass.empty()) _watchRoutes();
    std::string rewritten = co_await _rewriteConfigForLinux(std::move(wish.config), std::move(wish.bypass));
    std::string path = co_await _writeTempConfig(std::move(rewritten));
    _configPath = path;
    _interfaceName = _interfaceNameFromPath(path);
    if (_wanted) co_return;
    std::vector<std::string> up = _upCmd(path);
    ProcessResult result = co_await _run(std::move(up));
    if (result.exitCode == 0) _bypassVia = _scriptsVia;
    // Superseded while it ran: the next wish decides what is published (a cancelled connect
    // stays "connecting" until its tunnel is down again).
    if (_wanted) co_return;
    if (result.exitCode == 0) {
      _emit({VpnState::connected, {}});
      co_return;
    }
    failure = text::trimmed(result.stderrText);
    if (failure.empty()) failure = "exit " + std::to_string(result.exitCode);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (_wanted) co_return;
  _emit({VpnState::error, failure});
}

Task<void> VpnService::_takeDown() {
  _downFailure.clear();
  if (_isInterfaceUp()) {
    const std::string name = _interfaceName ? *_interfaceName : _interfaceNameFromPath(_paths.configFile);
    std::vector<std::string> down = _downCmd(_configPath, name);
    std::string failure;
    try {
      ProcessResult result = co_await _run(std::move(down));
      if (result.exitCode != 0) {
        failure = text::trimmed(result.stderrText);
        if (failure.empty()) failure = "exit " + std::to_string(result.exitCode);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The interface, not the exit code, says whether the tunnel is down.
    if (_isInterfaceUp()) {
      _downFailure = failure.empty() ? "the tunnel is still up" : failure;
      if (!_wanted) _emit({VpnState::connected, _downFailure});
      co_return;
    }
  }
  _interfaceName.reset();
  _configPath.reset();
  // A connect that came meanwhile has published "connecting" already.
  if (!_wanted) _emit({VpnState::disconnected, {}});
}

// The bypass routes follow the machine's way out. Only a route that differs from the one they
// go through (or routes that may be gone) makes a privileged call.
Task<void> VpnService::_reroute() {
  _rerouteWanted = false;
  if (_status.state != VpnState::connected || !_bypassVia) co_return;
  const std::optional<net::DefaultRoute> now = co_await _getDefaultRoute();
  // A wish that came meanwhile decides; news that came meanwhile is looked at next.
  if (_wanted || _status.state != VpnState::connected || !_bypassVia) co_return;
  // No way out at all: nothing to move to. The routes follow when a default route comes back.
  if (!now) co_return;
  if (*now == *_bypassVia && !_bypassLost) co_return;

  std::string failure;
  try {
    ProcessResult result = co_await _run(_rerouteCmd(*now));
    if (result.exitCode != 0) {
      failure = text::trimmed(result.stderrText);
      if (failure.empty()) failure = "exit " + std::to_string(result.exitCode);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // Moved half-way, perhaps: the next try moves them again, even to this same route.
    _bypassLost = true;
    _rerouteFailure = failure;
    if (!_wanted) _emit({VpnState::connected, failure});
    co_return;
  }
  _bypassVia = now;
  _bypassLost = false;
  const bool failureShown = !_rerouteFailure.empty() && _status.error == _rerouteFailure;
  _rerouteFailure.clear();
  if (failureShown && !_wanted) _emit({VpnState::connected, {}});
}

void VpnService::_onRouteNews(const RouteWatch::News& news) {
  if (_bypassVia && (news.unsure || std::find(news.lost.begin(), news.lost.end(), _bypassVia->device) != news.lost.end()))
    _bypassLost = true;
  _rerouteWanted = true;
  if (!_driving) spawn(_drive(shared_from_this()));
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

// Where the bypass routes of a tunnel brought up by an earlier run of the client go: its own
// PreDown script says, when it is the client's and holds routes.
std::optional<net::DefaultRoute> VpnService::_bypassViaOfScript() const {
  struct stat st {};
  if (lstat(_paths.preDownScript.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid())
    return std::nullopt;
  std::ifstream in(_paths.preDownScript, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  // Asked again about a tunnel it already follows (the initial check of a new screen): the
  // routes are where the last move put them, not where the script first did.
  bool check = false;
  if (!_routes) {
    if (std::optional<net::DefaultRoute> via = _bypassViaOfScript()) {
      _watchRoutes();
      _bypassVia = via;
      // The network may have changed while no client followed it.
      check = true;
    }
  }
  _emit({VpnState::connected, {}});
  if (check) {
    _rerouteWanted = true;
    if (!_driving) spawn(_drive(shared_from_this()));
  }
}

// Kernel news of the tunnel's interface. While a command runs, its own ending reads the
// interface; otherwise the news is the state.
void VpnService::_onLink(bool exists) {
  if (_driving) return;
  if (exists && _status.state != VpnState::connected) {
    _adoptRunningTunnel();
  } else if (!exists && _status.state == VpnState::connected) {
    _interfaceName.reset();
    _configPath.reset();
    _emit({VpnState::disconnected, {}});
  }
}

void VpnService::_emit(TunnelStatus status) {
  // Routes are followed only while a tunnel is there to have them.
  if (status.state == VpnState::disconnected || status.state == VpnState::error) _forgetRoutes();
  _status = status;
  _statusController.publish(std::move(status));
}

Task<ProcessResult> VpnService::_run(std::vector<std::string> command) { return qm::run(std::move(command)); }

std::vector<std::string> VpnService::_upCmd(const std::string& configPath) const {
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
  const std::optional<std::string> helper = rootOwnedHelper(_helperPath());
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
