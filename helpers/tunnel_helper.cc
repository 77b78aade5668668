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
//   tunnel_helper block | unblock | bootblock
//   tunnel_helper down /tmp/quenmarrow_conf/quenmarrow_vpn.conf | /etc/amnezia/amneziawg/quenmarrow_vpn.conf | quenmarrow_vpn
//   tunnel_helper reroute 192.0.2.1 wlan0
//   tunnel_helper dns
//   tunnel_helper apps 1000 user.slice/user-1000.slice/user@1000.service/quenmarrow_vpn_bypass.slice
//   tunnel_helper boot                                                 (the early-boot unit, as root)
//
// up: refused while the tunnel is up (its down needs the copies it came up with). Root's copy
// never has a DNS line (awg-quick would hand it to a resolvconf the machine may not have) nor a
// hook line: the helper adds the bypass routes itself after awg-quick's up and removes them
// before its down, streaming them to one `ip -batch` run, and the client's PreDown must remove
// exactly what its PostUp adds. The guard (leak_guard.h) goes in place before the interface
// exists, awg-quick brings the interface up, and the name servers go to the machine's resolver
// (dns_setup.h); root's copies are written beside the old ones and put in place only then. A
// failure takes back what was done. With "block" (the kill switch) the table lets nothing out
// but through the tunnel until the user's down, and stays when the up fails. block and unblock
// turn that on and off for the tunnel root's copies describe; bootblock says the switch is on
// while no tunnel is wished (the boot unit's tunnel keeps a block for the next boot). down: the
// bypass routes, the interface, the guard (or the block) and the resolver, each step whatever
// the one before did; run with no tunnel, it clears what a tunnel that never came down left. dns: the tunnel's name
// servers back in /etc/resolv.conf after someone else rewrote it. boot: the block the user left
// (boot_block.h), before the network comes up. reroute takes nothing from the
// client but an IPv4 gateway and an existing interface that reaches it: the routes are the ones
// root's copies hold, which only root can write, and a move that fails is moved back.
// apps lets the calling user's slice of applications out past the tunnel (app_bypass.h).
//
// Whatever fails is said in one line, the last on standard error, "tunnel_helper: <reason>":
// awg-quick's own error line when the tool failed (its whole transcript comes before it), and
// for a down every step that failed, joined by "; ".

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"
#include "base/route_script.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "helpers/app_bypass.h"
#include "helpers/boot_block.h"
#include "helpers/dns_setup.h"
#include "helpers/leak_guard.h"
#include "helpers/privileged_io.h"
#include "helpers/route_copies.h"
#include "helpers/tunnel_config_check.h"

namespace qm::helpers {
namespace {

using namespace tunnel_paths;
constexpr std::string_view kRunParent = "/run";

// Far beyond any real file; they keep a mistaken or hostile file from filling root's memory. A
// configuration is a few hundred bytes (tens of kilobytes with long AmneziaWG tag values). A
// route line is 35 to 70 bytes, so a script may hold 1.4 to 2.8 million routes; read a piece
// at a time, they take 12 bytes each.
constexpr std::size_t kConfigCap = 16 * 1024 * 1024;
constexpr std::size_t kScriptCap = 96 * 1024 * 1024;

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

// The routes of a route script file, read a piece at a time: a million routes take memory for
// the routes alone (12 bytes each), never for the text.
net::BypassRoutes readRouteScript(int dirFd, const std::string& name, uid_t owner, const std::string& shown,
                                  net::RouteVerb verb) {
  // No line of the layout is longer than this; a longer one is refused without being kept.
  constexpr std::size_t kLongestLine = 256;
  net::RouteScriptReader reader(verb);
  std::string partial;
  bool endsWithLineFeed = false;
  try {
    readOwnedFileInPieces(dirFd, name, owner, kScriptCap, shown, "a route script", [&](std::string_view piece) {
      endsWithLineFeed = piece.back() == '\n';
      for (std::size_t end; (end = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(end + 1)) {
        if (partial.empty()) {
          reader.line(piece.substr(0, end));
        } else {
          reader.line(partial.append(piece.substr(0, end)));
          partial.clear();
        }
      }
      partial.append(piece);
      if (partial.size() > kLongestLine) reader.line(partial);
    });
    return reader.finish(endsWithLineFeed);
  } catch (const net::RouteScriptRefused& e) {
    throw HelperError(shown + " " + e.what());
  }
}

// The routes of one of the client's scripts, each network as the kernel will hold it.
net::BypassRoutes clientScriptRoutes(std::string_view path, net::RouteVerb verb, uid_t uid) {
  const std::string p(path);
  net::BypassRoutes routes = readRouteScript(AT_FDCWD, p, uid, p, verb);
  canonicalize(routes);
  return routes;
}

// Root's copy of a route script, written a piece at a time.
InputSource scriptPieces(const net::BypassRoutes& routes, net::RouteVerb verb) {
  auto writer = std::make_shared<net::RouteScriptWriter>(routes, verb);
  return [writer] { return writer->next(); };
}

// The batch is fed a piece at a time (4096 routes, about 250 KB): a million routes never sit
// in a shell's memory or in ours as text.
constexpr std::size_t kRoutesPerPiece = 4096;
// `ip` keeps about 4 KB for every command of a batch until it ends (iproute2 6.1: 80 MB for
// 20,000 routes), so a million routes in one run would take gigabytes: they go in runs of this
// many commands, each its own `ip -4 -force -batch -` (a failing line does not stop the rest).
constexpr std::size_t kCommandsPerRun = 8192;

std::string viaTail(const net::DefaultRoute& via) {
  std::string tail = " via ";
  net::appendIpv4(tail, via.gateway);
  tail.append(" dev ").append(via.device).push_back('\n');
  return tail;
}

// The runs over `count` routes, `write` appending the `linesPerRoute` lines of route i; `ran`
// sees each run's outcome and says whether to go on.
template <typename Write, typename Ran>
void runBatches(const std::string& ip, std::size_t count, std::size_t linesPerRoute, Write write, Ran ran) {
  const std::size_t routesPerRun = kCommandsPerRun / linesPerRoute;
  std::string piece;
  for (std::size_t first = 0; first < count; first += routesPerRun) {
    const std::size_t end = std::min(count, first + routesPerRun);
    std::size_t next = first;
    const ProgramOutcome outcome = runFeeding({ip, "-4", "-force", "-batch", "-"}, [&]() -> std::string_view {
      piece.clear();
      for (const std::size_t stop = std::min(end, next + kRoutesPerPiece); next < stop; ++next) write(piece, next);
      return piece;
    });
    if (!ran(outcome)) return;
  }
}

// What root's PostUp and PreDown copies do, done by the helper itself: awg-quick would run them
// through bash, which holds the whole route block in memory. Whatever `ip` says of single routes
// is not read, as the client's scripts do not read it.
void runRoutes(const std::string& ip, const net::BypassRoutes& routes, net::RouteVerb verb) {
  const std::string head = verb == net::RouteVerb::Add ? "route add " : "route del ";
  const std::string tail = viaTail(routes.via);
  runBatches(
      ip, routes.networks.size(), 1,
      [&](std::string& out, std::size_t i) {
        out.append(head);
        net::appendIpv4Prefix(out, routes.networks[i]);
        out.append(tail);
      },
      [](const ProgramOutcome&) { return true; });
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
GuardRules guardRulesOf(const TunnelConfig& config, const net::BypassRoutes& bypass, bool block) {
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
    rules.bypass4 = bypass.networks;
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

// One of root's route copies, read as the record it is.
net::BypassRoutes readRouteCopy(int copiesFd, const std::string& root, std::string_view name, net::RouteVerb verb) {
  return readRouteScript(copiesFd, std::string(name), ::geteuid(), copyDir(root) + "/" + std::string(name), verb);
}

// Root's copies of the tunnel that is (or was last) up: its configuration and the bypass
// routes, each from root's own regular file.
struct RootCopies {
  TunnelConfig config;
  net::BypassRoutes bypass;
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
  out.bypass = readRouteCopy(copyDirFd.get(), root, kPostUpName, net::RouteVerb::Add);
  return out;
}

// What a tunnel that never came down left (the client killed, the power lost): the resolver's
// original, the guard. Only when no tunnel is there: a tunnel that is up owns them.
void clearLeftovers(const std::string& root) {
  if (tunnelExists()) return;
  restoreDns(dnsPlaces(root));
  removeGuard(root);
}

// The bypass routes of a tunnel that never came down (its interface deleted from outside, a
// lost tunnel coming back) are still in the kernel, as root's PreDown copy records them. Through
// the gateway this up uses they are this up's own (its adds find them there); through another
// (the network changed meanwhile) they go first, or this up's adds would fail on them and its
// down would remove nothing. Whatever is wrong with the old copy keeps nothing from coming up.
void removeLeftoverRoutes(const std::string& root, const net::BypassRoutes& next) {
  try {
    UniqueFd copyDirFd = openCopies(root, false);
    if (!copyDirFd.valid() || !isOurRegularFile(copyDirFd.get(), std::string(kPreDownName))) return;
    const net::BypassRoutes left = readRouteCopy(copyDirFd.get(), root, kPreDownName, net::RouteVerb::Del);
    if (left.networks.empty() || (!next.networks.empty() && left.via == next.via)) return;
    runRoutes(findIp(root), left, net::RouteVerb::Del);
  } catch (const HelperError&) {
  }
}

// Takes the client's two hook lines out of root's copy (the helper adds and removes the routes
// itself); true when the configuration asked for its PostUp script.
bool takeRouteHooks(TunnelConfig& config) {
  bool postUp = false;
  for (ConfigSection& section : config.sections) {
    auto hook = [&](const ConfigEntry& e) {
      if (e.key == "PostUp") postUp = true;
      return e.key == "PostUp" || e.key == "PreDown";
    };
    section.entries.erase(std::remove_if(section.entries.begin(), section.entries.end(), hook), section.entries.end());
  }
  return postUp;
}

// The copies of one up, written into a folder of their own inside root's copy folder and put
// in place only once the tunnel is up: an up that fails leaves the copies of the tunnel before.
// awg-quick names the interface after the file, so the staged configuration keeps its name.
class StagedCopies {
 public:
  explicit StagedCopies(const std::string& root) : _root(root) {
    UniqueFd runDir = openSystemDirectory(root + std::string(kRunParent));
    _copies = ensurePrivateDirectory(runDir.get(), std::string(kCopyDirName), 0700, copyDir(root));
    clear();  // what an up that was cut short left
    _staged = ensurePrivateDirectory(_copies.get(), std::string(kStagedName), 0700, stagedDir());
  }
  ~StagedCopies() {
    if (!_committed) clear();
  }
  std::string stagedDir() const { return copyDir(_root) + "/" + std::string(kStagedName); }
  std::string configPath() const { return stagedDir() + "/" + std::string(kConfigName); }

  void write(std::string_view name, std::string_view content, mode_t mode) {
    writeFileAtomically(_staged.get(), std::string(name), content, mode, stagedDir() + "/" + std::string(name));
    _names.emplace_back(name);
  }
  void write(std::string_view name, const net::BypassRoutes& routes, net::RouteVerb verb) {
    StagedFile(_staged.get(), std::string(name), scriptPieces(routes, verb), 0700, stagedDir() + "/" + std::string(name))
        .commit();
    _names.emplace_back(name);
  }
  void commit() {
    for (const std::string& name : _names)
      if (::renameat(_staged.get(), name.c_str(), _copies.get(), name.c_str()) != 0)
        throw HelperError("cannot put " + copyDir(_root) + "/" + name + " in place: " + std::strerror(errno));
    _committed = true;
    ::unlinkat(_copies.get(), std::string(kStagedName).c_str(), AT_REMOVEDIR);
    ::fsync(_copies.get());
  }

 private:
  static constexpr std::string_view kStagedName = "staged";
  void clear() {
    UniqueFd staged = openPrivateDirectoryIfExists(_copies.get(), std::string(kStagedName), stagedDir());
    if (!staged.valid()) return;
    if (DIR* dir = ::fdopendir(::dup(staged.get()))) {
      while (const dirent* entry = ::readdir(dir))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
          ::unlinkat(staged.get(), entry->d_name, 0);
      ::closedir(dir);
    }
    ::unlinkat(_copies.get(), std::string(kStagedName).c_str(), AT_REMOVEDIR);
  }
  std::string _root;
  UniqueFd _copies;
  UniqueFd _staged;
  std::vector<std::string> _names;
  bool _committed = false;
};

[[noreturn]] void up(const std::string& path, bool block) {
  const uid_t uid = callerUid();
  const std::string root = rootPrefix();
  const bool boot = path == kSystemConfigFile;
  if (path != kConfigFile && !boot)
    throw HelperError("up accepts only " + std::string(kConfigFile) + " or " + std::string(kSystemConfigFile));
  // The boot unit's configuration is root's: only the unit itself (root) brings it up.
  if (boot && uid != ::geteuid()) throw HelperError("up of the boot configuration is the boot unit's own");
  if (boot && block) throw HelperError("the boot unit's tunnel is never blocked");
  // The block put in place at boot stays while the boot unit's tunnel comes up.
  if (boot) block = blockWantedAtBoot(root);
  // Its down needs the copies it came up with: nothing is read or written over a live tunnel.
  if (tunnelExists())
    throw HelperError("the tunnel " + std::string(kInterfaceName) + " is already up; it has to go down first");

  std::string config;
  net::BypassRoutes bypass;
  if (boot) {
    const std::string system = root + std::string(kSystemConfigFile);
    config = readOwnedFile(AT_FDCWD, system, uid, kConfigCap, path, "a tunnel configuration");
  } else {
    UniqueFd dir = openOwnedDirectory(std::string(kConfigDir), uid);
    config = readOwnedFile(dir.get(), std::string(kConfigName), uid, kConfigCap, path, "a tunnel configuration");
    bypass = clientScriptRoutes(kPostUpScript, net::RouteVerb::Add, uid);
    // The undo comes from what is done: a PreDown that removes anything else (the default
    // route through the same gateway) would be a way to delete any route as root.
    if (!undoes(clientScriptRoutes(kPreDownScript, net::RouteVerb::Del, uid), bypass))
      throw HelperError(std::string(kPreDownScript) + " does not remove exactly the routes " +
                        std::string(kPostUpScript) + " adds");
  }
  TunnelConfig parsed;
  try {
    parsed = parseTunnelConfig(config, boot ? HookLines::Drop : HookLines::RouteScriptsOnly);
  } catch (const ConfigRefused& e) {
    throw HelperError(path + " " + e.what());
  }
  config.clear();
  config.shrink_to_fit();
  // Without its PostUp line the configuration adds no routes, and root records none.
  if (!takeRouteHooks(parsed)) bypass.networks.clear();
  const DnsSettings dns = takeDns(parsed);
  GuardRules guard = guardRulesOf(parsed, bypass, block);
  const std::string awgQuick = findAwgQuick(root);
  const std::string ip = bypass.networks.empty() ? std::string() : findIp(root);

  // What a tunnel that never came down left of the resolver goes first; a record that cannot
  // be restored is moved aside and said, and does not keep this tunnel from coming up. Its guard
  // or block is replaced, never removed in between: a block holds until the user's down.
  try {
    restoreDns(dnsPlaces(root));
  } catch (const HelperError& e) {
    std::fprintf(stderr, "tunnel_helper: %s\n", e.what());
  }
  StagedCopies staged(root);
  removeLeftoverRoutes(root, bypass);
  staged.write(kPostUpName, bypass, net::RouteVerb::Add);
  staged.write(kPreDownName, bypass, net::RouteVerb::Del);
  staged.write(kDnsCopyName, dnsLine(dns), 0600);
  staged.write(kConfigName, canonicalConfigText(parsed, {}), 0600);

  // Before the interface exists: not one packet leaves past it in between.
  putGuard(root, std::move(guard));
  const ProgramOutcome outcome = runFeeding({awgQuick, "up", staged.configPath()}, "");
  if (!outcome.exited || outcome.status != 0) {
    // A block stays (the user wants nothing out until their disconnect); otherwise nothing is
    // left behind.
    if (!block) clearLeftovers(root);
    throw ToolFailed{outcome.status, outcome.stderrText, toolErrorLine(outcome.stderrText, "awg-quick", outcome.status)};
  }
  try {
    // As the client's PostUp script does it, whatever `ip` says of single routes.
    if (!bypass.networks.empty()) runRoutes(ip, bypass, net::RouteVerb::Add);
    applyDns(dnsPlaces(root), dns);
    // Now that the tunnel's policy rule exists, its mark can route the user's applications past
    // it: the table again, as it stands, with their rules.
    if (!currentAppExemption(root).cgroups.empty()) putGuardTable(root, guardRulesOf(parsed, bypass, block));
    staged.commit();
  } catch (const HelperError&) {
    // Without its name servers the tunnel would send every name past itself: it does not stay.
    if (!bypass.networks.empty()) runRoutes(ip, bypass, net::RouteVerb::Del);
    (void)runFeeding({awgQuick, "down", staged.configPath()}, "");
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
// disabled), else the boot unit's own, else awg-quick looks the name up itself. Every step runs
// whatever the one before it did — the bypass routes, the interface, the guard or block, the
// resolver — and every failure is said on the one line: a down that stops half-way leaves a
// machine no later verb can mend.
[[noreturn]] void down(const std::string& target) {
  if (target != kConfigFile && target != kSystemConfigFile && target != kInterfaceName)
    throw HelperError("down accepts only the tunnel's own configuration path or interface name");
  const std::string root = rootPrefix();
  ToolFailed failed;
  std::vector<std::string> failures;
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (const ToolFailed& tool) {
      failed.status = tool.status;
      failed.transcript = tool.transcript;
      failures.push_back(tool.line);
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
  };

  const bool wasUp = tunnelExists();
  UniqueFd copyDirFd;
  UniqueFd runDir(::open((root + std::string(kRunParent)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (runDir.valid())
    step([&] { copyDirFd = openPrivateDirectoryIfExists(runDir.get(), std::string(kCopyDirName), copyDir(root)); });
  // The routes root's PreDown copy records, removed as the tunnel tool would have before the
  // interface goes.
  if (wasUp && copyDirFd.valid() && isOurRegularFile(copyDirFd.get(), std::string(kPreDownName)))
    step([&] {
      const net::BypassRoutes routes = readRouteCopy(copyDirFd.get(), root, kPreDownName, net::RouteVerb::Del);
      if (!routes.networks.empty()) runRoutes(findIp(root), routes, net::RouteVerb::Del);
    });
  if (wasUp)
    step([&] {
      std::string which = std::string(kInterfaceName);
      const std::string system = root + std::string(kSystemConfigFile);
      struct stat st {};
      if (copyDirFd.valid() && isOurRegularFile(copyDirFd.get(), std::string(kConfigName)))
        which = copyDir(root) + "/" + std::string(kConfigName);
      else if (::lstat(system.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        which = system;
      const ProgramOutcome outcome = runFeeding({findAwgQuick(root), "down", which}, "");
      if (tunnelExists())
        throw ToolFailed{outcome.exited ? outcome.status : 1, outcome.stderrText,
                         toolErrorLine(outcome.stderrText, "awg-quick", outcome.status)};
    });
  step([&] {
    removeGuardTable(root);
    // The boot unit's tunnel comes up at the next boot whatever the user wished here: a record
    // the switch left stays for it while the unit is enabled.
    if (!bootUnitEnabled(root)) forgetBlockForBoot(root);
  });
  step([&] { restoreDns(dnsPlaces(root)); });
  if (failures.empty()) std::exit(0);
  failed.line = failures.front();
  for (std::size_t i = 1; i < failures.size(); ++i) failed.line += "; " + failures[i];
  throw failed;
}

// The kill switch turned on: the block for the tunnel root's copies describe, built from them.
void block() {
  const std::string root = rootPrefix();
  const RootCopies copies = readRootCopies(root);
  putGuard(root, guardRulesOf(copies.config, copies.bypass, true));
}

// The kill switch turned off: the tunnel keeps its IPv6 guard; without a tunnel nothing stays.
void unblock() {
  const std::string root = rootPrefix();
  if (!tunnelExists()) {
    removeGuard(root);
    return;
  }
  const RootCopies copies = readRootCopies(root);
  putGuard(root, guardRulesOf(copies.config, copies.bypass, false));
}

// The kill switch is on while no tunnel is wished (the client says so after a down, when the
// switch is turned on, and when the boot unit changed): the boot unit's tunnel, while enabled,
// comes up at the next boot behind the block, which is built from the unit's own configuration
// as its up will build it; without the unit nothing is kept. A tunnel or a block in place owns
// the record: it is left as they made it.
void keepBootBlock() {
  const std::string root = rootPrefix();
  if (tunnelExists() || blockInPlace(root)) return;
  if (!bootUnitEnabled(root)) {
    forgetBlockForBoot(root);
    return;
  }
  const std::string system = root + std::string(kSystemConfigFile);
  TunnelConfig config;
  try {
    config = parseTunnelConfig(readOwnedFile(AT_FDCWD, system, ::geteuid(), kConfigCap, std::string(kSystemConfigFile),
                                             "a tunnel configuration"),
                               HookLines::Drop);
  } catch (const ConfigRefused& e) {
    throw HelperError(std::string(kSystemConfigFile) + " " + e.what());
  }
  keepBlockForBoot(root, guardRulesOf(config, net::BypassRoutes{}, true));
}

// The table again, as root's copies and the block's mark describe it: an application's slice
// made since the last load goes in.
void reloadGuard() {
  const std::string root = rootPrefix();
  const RootCopies copies = readRootCopies(root);
  putGuardTable(root, guardRulesOf(copies.config, copies.bypass, blockInPlace(root)));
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

// What went wrong in a move: how many routes were not added and why, in `ip`'s words for the
// first.
struct MoveFailure {
  std::size_t notAdded = 0;
  bool whole = false;  // `ip` failed as a whole: it did not say which
  std::string reason;
};

// Every route of `from` moved to `to`: each network removed and, right after, added again, so
// a range is without its route only for that moment. In each run, batch line 2k-1 removes and
// 2k adds. A route that was already gone (its device went down and the kernel removed it) is
// no failure; one that could not be added is. Nothing when every route was added.
std::optional<MoveFailure> runMove(const std::string& ip, const net::BypassRoutes& from, const net::DefaultRoute& to) {
  const std::string oldTail = viaTail(from.via);
  const std::string newTail = viaTail(to);
  MoveFailure failure;
  runBatches(
      ip, from.networks.size(), 2,
      [&](std::string& out, std::size_t i) {
        out.append("route del ");
        net::appendIpv4Prefix(out, from.networks[i]);
        out.append(oldTail);
        out.append("route add ");
        net::appendIpv4Prefix(out, from.networks[i]);
        out.append(newTail);
      },
      [&](const ProgramOutcome& outcome) {
        if (outcome.exited && outcome.status == 0) return true;
        const std::vector<BatchFailure> failures = batchFailures(outcome.stderrText);
        if (!outcome.exited || failures.empty()) {
          const std::string_view text = outcome.stderrText;
          failure.whole = true;
          failure.reason = !outcome.exited ? "ip was stopped by signal " + std::to_string(outcome.status - 128)
                                           : "ip ended with " + std::to_string(outcome.status) +
                                                 (text.empty() ? std::string()
                                                               : ": " + std::string(text.substr(0, text.find('\n'))));
          return false;
        }
        for (const BatchFailure& f : failures) {
          if (f.line % 2 != 0) continue;
          if (failure.notAdded++ == 0) failure.reason = std::string(messageBefore(outcome.stderrText, f.markerPos));
        }
        return true;
      });
  if (!failure.whole && failure.notAdded == 0) return std::nullopt;
  return failure;
}

// "2 of 3", or "the" when `ip` did not say which.
std::string failureText(const MoveFailure& failure, std::size_t routes) {
  return failure.whole ? "the" : std::to_string(failure.notAdded) + " of " + std::to_string(routes);
}

std::string viaText(const net::DefaultRoute& via) {
  std::string text = "via ";
  net::appendIpv4(text, via.gateway);
  return text + " dev " + via.device;
}

// The bypass routes now go through `gateway` on `device`. The new way is checked first (an
// existing interface that reaches the gateway directly); then, in one `ip -batch` run, each
// route of root's PreDown copy is removed and added again through the new gateway, and only when
// every route was added are both copies rewritten for it, so the down removes
// exactly the routes that exist. A move that fails half-way is undone the same way: the routes
// go back to the old gateway and root's copies stay as they were.
void reroute(const std::string& gatewayText, const std::string& deviceText) {
  const std::optional<net::Ipv4> gateway = net::parseIpv4(gatewayText);
  // `ip` would read a name that starts with '-' as one of its options.
  if (!gateway || !net::isInterfaceName(deviceText) || deviceText.front() == '-')
    throw HelperError("reroute accepts only an IPv4 gateway and an interface name");
  const std::string root = rootPrefix();
  UniqueFd copyDirFd = openCopies(root, true);
  // PreDown is the record of what is installed; PostUp must record the same routes.
  net::BypassRoutes installed = readRouteCopy(copyDirFd.get(), root, kPreDownName, net::RouteVerb::Del);
  if (!undoes(installed, readRouteCopy(copyDirFd.get(), root, kPostUpName, net::RouteVerb::Add)))
    throw HelperError(copyDir(root) + " holds a PreDown copy that does not undo its PostUp copy");
  // Routes added with no tunnel to bypass would outlive it: nothing's PreDown would run.
  if (!tunnelExists()) throw HelperError("the tunnel " + std::string(kInterfaceName) + " is not up");
  if (::if_nametoindex(deviceText.c_str()) == 0) throw HelperError("there is no interface " + deviceText);
  if (!onLinkThrough(procOnLinkIpv4Routes(), *gateway, deviceText))
    throw HelperError(gatewayText + " is not reachable directly through " + deviceText);

  const net::DefaultRoute to{*gateway, deviceText};
  auto writeCopies = [&](const net::BypassRoutes& routes) {
    // Both written before either is put in place.
    StagedFile postUp(copyDirFd.get(), std::string(kPostUpName), scriptPieces(routes, net::RouteVerb::Add), 0700,
                      copyDir(root) + "/" + std::string(kPostUpName));
    StagedFile preDown(copyDirFd.get(), std::string(kPreDownName), scriptPieces(routes, net::RouteVerb::Del), 0700,
                       copyDir(root) + "/" + std::string(kPreDownName));
    postUp.commit();
    preDown.commit();
  };
  if (installed.networks.empty()) {
    writeCopies(net::BypassRoutes{to, {}});
    return;
  }
  const std::string ip = findIp(root);
  const std::optional<MoveFailure> failed = runMove(ip, installed, to);
  if (!failed) {
    installed.via = to;
    writeCopies(installed);
    return;
  }
  // Back the same way: what was added through the new gateway goes, the old routes come back.
  const net::BypassRoutes moved{to, std::move(installed.networks)};
  const std::optional<MoveFailure> notBack = runMove(ip, moved, installed.via);
  std::string message = failureText(*failed, moved.networks.size()) + " bypass routes could not be added " + viaText(to);
  if (!failed->reason.empty()) message += ": " + failed->reason;
  message += "; they went back " + viaText(installed.via);
  if (notBack)
    message += ", but " + failureText(*notBack, moved.networks.size()) + " could not" +
               (notBack->reason.empty() ? "" : ": " + notBack->reason);
  throw HelperError(message);
}

// The uplink changed (another network, another gateway). The bypass routes move with it while
// the tunnel is up; the block, up or lost, follows too: the LAN it lets through is the new one
// and the endpoint's name is resolved again. While the tunnel is lost there are no routes to
// move, and the block is all that stands between the machine and the new network.
void rerouteAndFollow(const std::string& gatewayText, const std::string& deviceText) {
  const std::string root = rootPrefix();
  const bool blocked = blockInPlace(root);
  auto follow = [&] {
    UniqueFd copies = openCopies(root, false);
    if (copies.valid() && isOurRegularFile(copies.get(), std::string(kConfigName)))
      block();
    else
      refreshBlockFromRecord(root);  // after a boot: the record is all there is
  };
  if (blocked && !tunnelExists()) {
    if (!net::parseIpv4(gatewayText) || !net::isInterfaceName(deviceText))
      throw HelperError("reroute accepts only an IPv4 gateway and an interface name");
    follow();
    return;
  }
  try {
    reroute(gatewayText, deviceText);
  } catch (const HelperError&) {
    if (blocked) follow();
    throw;
  }
  if (blocked) follow();
}

// The early-boot unit's command: the block the user left in place, before the network is up.
void boot() {
  if (callerUid() != ::geteuid()) throw HelperError("boot is the early-boot unit's own");
  putBootBlock(rootPrefix());
}

}  // namespace
}  // namespace qm::helpers

int main(int argc, char** argv) {
  ::umask(077);
  qm::helpers::keepFreedMemory();
  const char* usage =
      "usage: tunnel_helper up PATH [block] | down PATH | reroute GATEWAY DEVICE | dns | block | unblock | bootblock | "
      "boot | apps UID CGROUP";
  try {
    const std::string verb(argc > 1 ? argv[1] : "");
    if (argc == 3 && verb == "up") qm::helpers::up(argv[2], false);
    if (argc == 4 && verb == "up" && std::string_view(argv[3]) == "block") qm::helpers::up(argv[2], true);
    if (argc == 3 && verb == "down") qm::helpers::down(argv[2]);
    if (argc == 4 && verb == "reroute") {
      qm::helpers::rerouteAndFollow(argv[2], argv[3]);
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
    if (argc == 2 && verb == "boot") {
      qm::helpers::boot();
      return 0;
    }
    if (argc == 2 && verb == "bootblock") {
      qm::helpers::keepBootBlock();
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
