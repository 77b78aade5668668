// tunnel_helper up|down|reroute|dns: brings the client's tunnel up and down as root, keeps the
// machine's resolver and IPv6 inside it while it is up, and moves its bypass routes to another
// gateway. The privilege policy lets an active local user run this without a password, so it
// must not be a way to run anything else as root: it takes only the client's own files, reads
// them as awg-quick and the shell would, refuses everything but the client's own kind of
// content, writes root's copies anew from what it read (where only root can write), and runs
// awg-quick on the copy.
//
//   tunnel_helper up /tmp/quenmarrow_conf/quenmarrow_vpn.conf [block]
//   tunnel_helper up /etc/amnezia/amneziawg/quenmarrow_vpn.conf      (the boot unit, as root)
//   tunnel_helper block | unblock
//   tunnel_helper down /tmp/quenmarrow_conf/quenmarrow_vpn.conf | /etc/amnezia/amneziawg/quenmarrow_vpn.conf | quenmarrow_vpn
//   tunnel_helper reroute 192.0.2.1 wlan0
//   tunnel_helper dns
//   tunnel_helper apps 1000 user.slice/user-1000.slice/user@1000.service/quenmarrow_vpn_bypass.slice
//
// up: root's copy never has a DNS line (awg-quick would hand it to a resolvconf the machine may
// not have); the guard (leak_guard.h) goes in place before the interface exists, awg-quick
// brings the interface up, and the name servers go to the machine's resolver (dns_setup.h).
// A failure takes back what was done. With "block" (the kill switch) the table lets nothing out
// but through the tunnel until the user's down, and stays when the up fails. block and unblock
// turn that on and off for the tunnel root's copies describe. down: once the interface is gone,
// the resolver and the guard (or the block) are put back, whoever took the interface away; run
// with no tunnel, it clears what a tunnel that never came down left. dns: the tunnel's name servers back in /etc/resolv.conf
// after someone else rewrote it. reroute takes nothing from the client but an IPv4 gateway and
// an interface name: the routes are the ones root's copies hold, which only root can write.
// apps lets the calling user's slice of applications out past the tunnel (app_bypass.h).
//
// Whatever fails is said in one line, the last on standard error, "tunnel_helper: <reason>":
// awg-quick's own error line when the tool failed (its whole transcript comes before it).

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"
#include "base/route_script.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "helpers/app_bypass.h"
#include "helpers/dns_setup.h"
#include "helpers/leak_guard.h"
#include "helpers/privileged_io.h"
#include "helpers/route_copies.h"
#include "helpers/tunnel_config_check.h"

namespace qm::helpers {
namespace {

using namespace tunnel_paths;
constexpr std::string_view kRunParent = "/run";

// Far beyond any real file; they only keep a mistaken file from filling root's memory. A
// configuration is a few hundred bytes (tens of kilobytes with long AmneziaWG tag values); a
// route line is at most 60 bytes, so the script limit is about 17 million routes.
constexpr std::size_t kConfigCap = 16 * 1024 * 1024;
constexpr std::size_t kScriptCap = std::size_t{1} << 30;

std::string copyDir(const std::string& root) {
  return root + std::string(kRunParent) + "/" + std::string(kCopyDirName);
}

// A tool that ran and failed: its transcript, the line that says why, and its exit status,
// which the helper ends with.
struct ToolFailed {
  int status = 1;
  std::string transcript;
  std::string line;
};

// The tool's own error line: the last line that is neither a command it echoed ("[#] ip link
// add …") nor its notice about the userspace implementation (a note and a boxed banner).
std::string toolErrorLine(std::string_view transcript, std::string_view tool, int status) {
  std::string picked;
  text::LineReader lines(transcript);
  for (std::string_view line; lines.next(line);) {
    line = text::trimmed(line);
    if (line.empty() || line.starts_with("[#]")) continue;
    if (line.starts_with("Missing ") && line.find("kernel module") != std::string_view::npos) continue;
    // The banner: box-drawing characters (U+2500..U+257F start with E2 94 or E2 95) or its words.
    if (line.find("\xE2\x94") != std::string_view::npos || line.find("\xE2\x95") != std::string_view::npos) continue;
    if (line.find("WARNING") != std::string_view::npos) continue;
    picked = std::string(line);
  }
  if (picked.empty()) picked = std::string(tool) + " ended with status " + std::to_string(status);
  return picked;
}

// Root's copy of a route script, from the client's file.
std::string rootScript(std::string_view path, net::RouteVerb verb, uid_t uid) {
  std::string p(path);
  try {
    return rootRouteScript(readOwnedFile(AT_FDCWD, p, uid, kScriptCap, p, "a route script"), verb);
  } catch (const net::RouteScriptRefused& e) {
    throw HelperError(p + " " + e.what());
  }
}

bool tunnelExists() { return ::if_nametoindex(std::string(kInterfaceName).c_str()) != 0; }

DnsPlaces dnsPlaces(const std::string& root) { return DnsPlaces{root, std::string(kInterfaceName)}; }

// The configuration's DNS lines leave it (root's copy is awg-quick's, and awg-quick would hand
// them to resolvconf) and come back as the settings the helper gives the resolver itself.
DnsSettings takeDns(TunnelConfig& config) {
  std::vector<std::string> values;
  for (ConfigSection& section : config.sections) {
    if (section.isPeer) continue;
    auto dns = [](const ConfigEntry& e) { return e.key == "DNS"; };
    for (const ConfigEntry& e : section.entries)
      if (dns(e)) values.push_back(e.value);
    section.entries.erase(std::remove_if(section.entries.begin(), section.entries.end(), dns), section.entries.end());
  }
  return parseDnsEntries(values);
}

// The guard for a configuration and root's PostUp copy; with `block`, the kill switch's table,
// which needs every endpoint as an address and a port.
GuardRules guardRulesOf(const TunnelConfig& config, std::string_view rootPostUp, bool block) {
  GuardRules rules;
  rules.tunnel = std::string(kInterfaceName);
  rules.block = block;
  bool allIpv6 = false;
  for (const ConfigSection& section : config.sections) {
    if (!section.isPeer) continue;
    for (const ConfigEntry& e : section.entries) {
      if (e.key == "AllowedIPs" && routesAllIpv6(e.value)) allIpv6 = true;
      if (e.key != "Endpoint") continue;
      std::vector<Endpoint> found = endpointsOf(e.value);
      // Blocking without the tunnel's own way out would keep the tunnel from ever coming back.
      if (block && found.empty()) throw HelperError("the tunnel's endpoint is not an address and a port that resolve");
      for (Endpoint& endpoint : found) rules.endpoints.push_back(std::move(endpoint));
    }
  }
  rules.ipv6 = !allIpv6;
  if (block) {
    try {
      for (const net::Ipv4Prefix& network : net::parseRouteScript(rootPostUp, net::RouteVerb::Add).networks)
        rules.bypass4.push_back(net::toString(network));
    } catch (const net::RouteScriptRefused& e) {
      throw HelperError(std::string("root's PostUp copy ") + e.what());
    }
  }
  return rules;
}

// Root's copy folder, opened without following links; invalid when there is none, unless the
// caller needs it (a tunnel this helper brought up has one).
UniqueFd openCopies(const std::string& root, bool required) {
  const std::string copies = copyDir(root);
  UniqueFd runDir = openSystemDirectory(root + std::string(kRunParent));
  UniqueFd fd = openPrivateDirectoryIfExists(runDir.get(), std::string(kCopyDirName), copies);
  if (!fd.valid() && required)
    throw HelperError(copies + " does not exist: the tunnel was not brought up by this helper");
  return fd;
}

// One of root's copies: root's own regular file in that folder, of at most `cap` bytes.
std::string readCopy(int copiesFd, const std::string& root, std::string_view name, std::size_t cap,
                     std::string_view what) {
  return readOwnedFile(copiesFd, std::string(name), ::geteuid(), cap, copyDir(root) + "/" + std::string(name), what);
}

// Root's copies of the tunnel that is (or was last) up: its configuration and its PostUp
// script, each root's own regular file.
struct RootCopies {
  TunnelConfig config;
  std::string postUp;
};

RootCopies readRootCopies(const std::string& root) {
  UniqueFd copyDirFd = openCopies(root, true);
  RootCopies out;
  try {
    out.config = parseTunnelConfig(readCopy(copyDirFd.get(), root, kConfigName, kConfigCap, "a tunnel configuration"),
                                   HookLines::Drop);
  } catch (const ConfigRefused& e) {
    throw HelperError(copyDir(root) + "/" + std::string(kConfigName) + " " + e.what());
  }
  out.postUp = readCopy(copyDirFd.get(), root, kPostUpName, kScriptCap, "a route script");
  return out;
}

// What a tunnel that never came down left (the client killed, the power lost): the resolver's
// original, the guard. Only when no tunnel is there: a tunnel that is up owns them.
void clearLeftovers(const std::string& root) {
  if (tunnelExists()) return;
  restoreDns(dnsPlaces(root));
  removeGuard(root);
}

[[noreturn]] void up(const std::string& path, bool block) {
  const uid_t uid = callerUid();
  const std::string root = rootPrefix();
  const bool boot = path == kSystemConfigFile;
  if (path != kConfigFile && !boot)
    throw HelperError("up accepts only " + std::string(kConfigFile) + " or " + std::string(kSystemConfigFile));
  // The boot unit's configuration is root's: only the unit itself (root) brings it up.
  if (boot && uid != ::geteuid()) throw HelperError("up of the boot configuration is the boot unit's own");
  if (boot && block) throw HelperError("the boot unit's tunnel is never blocked");

  std::string config;
  std::string postUp = net::routeScriptText({}, net::RouteVerb::Add);
  std::string preDown = net::routeScriptText({}, net::RouteVerb::Del);
  if (boot) {
    const std::string system = root + std::string(kSystemConfigFile);
    config = readOwnedFile(AT_FDCWD, system, uid, kConfigCap, path, "a tunnel configuration");
  } else {
    UniqueFd dir = openOwnedDirectory(std::string(kConfigDir), uid);
    config = readOwnedFile(dir.get(), std::string(kConfigName), uid, kConfigCap, path, "a tunnel configuration");
    postUp = rootScript(kPostUpScript, net::RouteVerb::Add, uid);
    preDown = rootScript(kPreDownScript, net::RouteVerb::Del, uid);
  }
  const std::string awgQuick = findAwgQuick(root);

  const std::string copies = copyDir(root);
  const std::string configCopyPath = copies + "/" + std::string(kConfigName);
  HookTargets targets{copies + "/" + std::string(kPostUpName), copies + "/" + std::string(kPreDownName)};
  TunnelConfig parsed;
  try {
    parsed = parseTunnelConfig(config, boot ? HookLines::Drop : HookLines::RouteScriptsOnly);
  } catch (const ConfigRefused& e) {
    throw HelperError(path + " " + e.what());
  }
  const DnsSettings dns = takeDns(parsed);
  const GuardRules guard = guardRulesOf(parsed, postUp, block);
  const std::string checked = canonicalConfigText(parsed, targets);

  UniqueFd runDir = openSystemDirectory(root + std::string(kRunParent));
  UniqueFd copyDirFd = ensurePrivateDirectory(runDir.get(), std::string(kCopyDirName), 0700, copies);
  {
    // All are written before any is put in place; a failure leaves the old copies.
    StagedFile postUpCopy(copyDirFd.get(), std::string(kPostUpName), postUp, 0700, targets.postUp);
    StagedFile preDownCopy(copyDirFd.get(), std::string(kPreDownName), preDown, 0700, targets.preDown);
    StagedFile dnsCopy(copyDirFd.get(), std::string(kDnsCopyName), dnsLine(dns), 0600,
                       copies + "/" + std::string(kDnsCopyName));
    StagedFile configCopy(copyDirFd.get(), std::string(kConfigName), checked, 0600, configCopyPath);
    postUpCopy.commit();
    preDownCopy.commit();
    dnsCopy.commit();
    configCopy.commit();
  }

  const bool wasThere = tunnelExists();
  // What a tunnel that never came down left of the resolver goes first. Its guard or block is
  // replaced, never removed in between: a block holds without a gap until the user's down.
  if (!wasThere) restoreDns(dnsPlaces(root));
  // Before the interface exists: not one packet leaves past it in between.
  putGuard(root, guard);
  const ProgramOutcome outcome = runFeeding({awgQuick, "up", configCopyPath}, "");
  if (!outcome.exited || outcome.status != 0) {
    // A tunnel that was already there keeps its guard, and a block stays (the user wants
    // nothing out until their disconnect); otherwise none is left behind.
    if (!wasThere && !block) clearLeftovers(root);
    throw ToolFailed{outcome.status, outcome.stderrText, toolErrorLine(outcome.stderrText, "awg-quick", outcome.status)};
  }
  try {
    applyDns(dnsPlaces(root), dns);
    // Now that the tunnel's policy rule exists, its mark can route the user's applications past it.
    if (!currentAppExemption(root).cgroups.empty()) putGuard(root, guard);
  } catch (const HelperError&) {
    // Without its name servers the tunnel would send every name past itself: it does not stay.
    (void)runFeeding({awgQuick, "down", configCopyPath}, "");
    if (block)
      restoreDns(dnsPlaces(root));
    else
      clearLeftovers(root);
    throw;
  }
  std::exit(0);
}

// Whatever the client names, the tunnel goes down with the configuration it came up with:
// root's copy (the client's up, or the boot unit's configuration kept when the unit was
// disabled), else the boot unit's own, else awg-quick looks the name up itself. Once the
// interface is gone, whoever took it away, the resolver and the guard are put back.
[[noreturn]] void down(const std::string& target) {
  if (target != kConfigFile && target != kSystemConfigFile && target != kInterfaceName)
    throw HelperError("down accepts only the tunnel's own configuration path or interface name");
  const std::string root = rootPrefix();
  const std::string awgQuick = findAwgQuick(root);
  const std::string copies = copyDir(root);
  UniqueFd runDir(::open((root + std::string(kRunParent)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd copyDirFd;
  if (runDir.valid()) copyDirFd = openPrivateDirectoryIfExists(runDir.get(), std::string(kCopyDirName), copies);
  std::string which = std::string(kInterfaceName);
  const std::string system = root + std::string(kSystemConfigFile);
  struct stat st {};
  if (copyDirFd.valid() && isOurRegularFile(copyDirFd.get(), std::string(kConfigName)))
    which = copies + "/" + std::string(kConfigName);
  else if (::lstat(system.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    which = system;

  ProgramOutcome outcome;
  if (tunnelExists()) outcome = runFeeding({awgQuick, "down", which}, "");
  if (tunnelExists())
    throw ToolFailed{outcome.exited ? outcome.status : 1, outcome.stderrText,
                     toolErrorLine(outcome.stderrText, "awg-quick", outcome.status)};
  clearLeftovers(root);
  std::exit(0);
}

// The kill switch turned on: the block for the tunnel root's copies describe, built from them.
void block() {
  const std::string root = rootPrefix();
  const RootCopies copies = readRootCopies(root);
  putGuard(root, guardRulesOf(copies.config, copies.postUp, true));
}

// The kill switch turned off: the tunnel keeps its IPv6 guard; without a tunnel nothing stays.
void unblock() {
  const std::string root = rootPrefix();
  if (!tunnelExists()) {
    removeGuard(root);
    return;
  }
  const RootCopies copies = readRootCopies(root);
  putGuard(root, guardRulesOf(copies.config, copies.postUp, false));
}

// The table again, as root's copies and the block's mark describe it: an application's slice
// made since the last load goes in.
void reloadGuard() {
  const std::string root = rootPrefix();
  const RootCopies copies = readRootCopies(root);
  putGuard(root, guardRulesOf(copies.config, copies.postUp, blockInPlace(root)));
}

// The tunnel's name servers back in /etc/resolv.conf, from root's record of them.
void dns() {
  if (!tunnelExists()) return;
  const std::string root = rootPrefix();
  UniqueFd copyDirFd = openCopies(root, false);
  if (!copyDirFd.valid() || !isOurRegularFile(copyDirFd.get(), std::string(kDnsCopyName))) return;
  const std::string line = readCopy(copyDirFd.get(), root, kDnsCopyName, kConfigCap, "a list of name servers");
  reapplyDns(dnsPlaces(root), parseDnsEntries({line}));
}

// One "Command failed -:N" line of `ip -batch`: the batch line N and where the marker starts.
struct BatchFailure {
  std::size_t line = 0;
  std::size_t markerPos = 0;
};

std::vector<BatchFailure> batchFailures(std::string_view stderrText) {
  constexpr std::string_view kMarker = "Command failed -:";
  std::vector<BatchFailure> failures;
  for (std::size_t pos = 0; (pos = stderrText.find(kMarker, pos)) != std::string_view::npos;) {
    const std::size_t markerPos = pos;
    pos += kMarker.size();
    std::size_t n = 0;
    const std::size_t digitsStart = pos;
    while (pos < stderrText.size() && stderrText[pos] >= '0' && stderrText[pos] <= '9')
      n = n * 10 + static_cast<std::size_t>(stderrText[pos++] - '0');
    if (pos > digitsStart) failures.push_back({n, markerPos});
  }
  return failures;
}

// The message `ip` printed for a failed command: the line just before its marker line.
std::string_view messageBefore(std::string_view stderrText, std::size_t markerPos) {
  if (markerPos == 0) return {};
  const std::size_t end = markerPos - 1;  // the line feed that ends the message line
  const std::size_t newline = end == 0 ? std::string_view::npos : stderrText.rfind('\n', end - 1);
  const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
  return stderrText.substr(begin, end - begin);
}

// The bypass routes now go through `gateway` on `device`: in one `ip -batch` run, each route of
// root's PreDown copy is removed and added again through the new gateway, one right after the
// other, so a range is without its route only for that moment and nothing but the bypass
// ranges is ever touched. Both copies are then rewritten for the new gateway, so awg-quick's
// PreDown removes exactly the routes that exist. A route that was already gone (its device went
// down and the kernel removed it) is no failure; a route that cannot be added is.
void reroute(const std::string& gatewayText, const std::string& deviceText) {
  const std::optional<net::Ipv4> gateway = net::parseIpv4(gatewayText);
  if (!gateway || !net::isInterfaceName(deviceText))
    throw HelperError("reroute accepts only an IPv4 gateway and an interface name");
  const std::string root = rootPrefix();
  const std::string copies = copyDir(root);
  const std::string postUpShown = copies + "/" + std::string(kPostUpName);
  const std::string preDownShown = copies + "/" + std::string(kPreDownName);

  UniqueFd copyDirFd = openCopies(root, true);
  auto readScript = [&](std::string_view name, const std::string& shown, net::RouteVerb verb) {
    try {
      return net::parseRouteScript(readCopy(copyDirFd.get(), root, name, kScriptCap, "a route script"), verb);
    } catch (const net::RouteScriptRefused& e) {
      throw HelperError(shown + " " + e.what());
    }
  };
  // PreDown is the record of what is installed; PostUp is read only to know it is root's own.
  net::BypassRoutes installed = readScript(kPreDownName, preDownShown, net::RouteVerb::Del);
  readScript(kPostUpName, postUpShown, net::RouteVerb::Add);
  // Routes added with no tunnel to bypass would outlive it: nothing's PreDown would run.
  if (!tunnelExists())
    throw HelperError("the tunnel " + std::string(kInterfaceName) + " is not up");

  net::BypassRoutes moved{net::DefaultRoute{*gateway, deviceText}, std::move(installed.networks)};
  // Both written before the routes change, put in place after: a step that fails before `ip`
  // ran leaves the old copies, which still describe the routes.
  StagedFile postUpCopy(copyDirFd.get(), std::string(kPostUpName), net::routeScriptText(moved, net::RouteVerb::Add),
                        0700, postUpShown);
  StagedFile preDownCopy(copyDirFd.get(), std::string(kPreDownName), net::routeScriptText(moved, net::RouteVerb::Del),
                         0700, preDownShown);
  if (moved.networks.empty()) {
    postUpCopy.commit();
    preDownCopy.commit();
    return;
  }

  std::string batch;
  {
    std::string oldTail = " via ";
    net::appendIpv4(oldTail, installed.via.gateway);
    oldTail.append(" dev ").append(installed.via.device).push_back('\n');
    std::string newTail = " via ";
    net::appendIpv4(newTail, moved.via.gateway);
    newTail.append(" dev ").append(moved.via.device).push_back('\n');
    batch.reserve(moved.networks.size() * (2 * 28 + oldTail.size() + newTail.size()));
    for (const net::Ipv4Prefix& network : moved.networks) {
      batch.append("route del ");
      net::appendIpv4Prefix(batch, network);
      batch.append(oldTail);
      batch.append("route add ");
      net::appendIpv4Prefix(batch, network);
      batch.append(newTail);
    }
  }
  const std::string ip = findIp(root);
  const ProgramOutcome outcome = runFeeding({ip, "-4", "-force", "-batch", "-"}, batch);
  if (!outcome.exited) throw HelperError("ip was stopped by signal " + std::to_string(outcome.status - 128));
  // ip went through the whole batch: the old routes are gone, whatever remains goes through the
  // new gateway.
  postUpCopy.commit();
  preDownCopy.commit();
  if (outcome.status == 0) return;

  const std::vector<BatchFailure> failures = batchFailures(outcome.stderrText);
  if (failures.empty()) {
    const std::string_view text = outcome.stderrText;
    throw HelperError("ip ended with " + std::to_string(outcome.status) +
                      (text.empty() ? std::string() : ": " + std::string(text.substr(0, text.find('\n')))));
  }
  // Odd lines remove, even lines add.
  std::size_t notAdded = 0;
  const BatchFailure* firstAddFailure = nullptr;
  for (const BatchFailure& f : failures) {
    if (f.line % 2 != 0) continue;
    ++notAdded;
    if (!firstAddFailure) firstAddFailure = &f;
  }
  if (!firstAddFailure) return;
  std::string message = std::to_string(notAdded) + " of " + std::to_string(moved.networks.size()) +
                        " bypass routes could not be added via " + gatewayText + " dev " + deviceText;
  const std::string_view reason = messageBefore(outcome.stderrText, firstAddFailure->markerPos);
  if (!reason.empty()) message += ": " + std::string(reason);
  throw HelperError(message);
}

}  // namespace
}  // namespace qm::helpers

int main(int argc, char** argv) {
  ::umask(077);
  const char* usage = "usage: tunnel_helper up PATH [block] | down PATH | reroute GATEWAY DEVICE | dns | block | unblock | apps UID CGROUP";
  try {
    const std::string verb(argc > 1 ? argv[1] : "");
    if (argc == 3 && verb == "up") qm::helpers::up(argv[2], false);
    if (argc == 4 && verb == "up" && std::string_view(argv[3]) == "block") qm::helpers::up(argv[2], true);
    if (argc == 3 && verb == "down") qm::helpers::down(argv[2]);
    if (argc == 4 && verb == "reroute") {
      qm::helpers::reroute(argv[2], argv[3]);
      return 0;
    }
    if (argc == 2 && verb == "dns") {
      qm::helpers::dns();
      return 0;
    }
    if (argc == 2 && verb == "block") {
      qm::helpers::block();
      return 0;
    }
    if (argc == 4 && verb == "apps") {
      qm::helpers::exemptCallersApps(argv[2], argv[3], &qm::helpers::reloadGuard);
      return 0;
    }
    if (argc == 2 && verb == "unblock") {
      qm::helpers::unblock();
      return 0;
    }
    throw qm::helpers::HelperError(usage);
  } catch (const qm::helpers::ToolFailed& failed) {
    std::fwrite(failed.transcript.data(), 1, failed.transcript.size(), stderr);
    if (!failed.transcript.empty() && failed.transcript.back() != '\n') std::fputc('\n', stderr);
    std::fprintf(stderr, "tunnel_helper: %s\n", failed.line.c_str());
    return failed.status == 0 ? 1 : failed.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_helper: %s\n", e.what());
  }
  return 1;
}
