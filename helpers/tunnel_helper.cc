// tunnel_helper up|down|reroute: brings the client's tunnel up and down as root, and moves its
// bypass routes to another gateway while it is up. The privilege policy lets an active local
// user run this without a password, so it must not be a way to run anything else as root: it
// takes only the client's own files, reads them as awg-quick and the shell would, refuses
// everything but the client's own kind of content, writes root's copies anew from what it read
// (where only root can write), and runs awg-quick on the copy.
//
//   tunnel_helper up /tmp/quenmarrow_conf/quenmarrow_vpn.conf
//   tunnel_helper down /tmp/quenmarrow_conf/quenmarrow_vpn.conf | /etc/amnezia/amneziawg/quenmarrow_vpn.conf | quenmarrow_vpn
//   tunnel_helper reroute 192.0.2.1 wlan0
//
// For up and down, awg-quick's exit status and standard error are passed through: it replaces
// this process. reroute takes nothing from the client but an IPv4 gateway and an interface
// name: the routes are the ones root's copies hold, which only root can write.

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"
#include "base/route_script.h"
#include "base/tunnel_paths.h"
#include "helpers/privileged_io.h"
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

// Root's copy of a route script: written from the routes read, every network in its canonical
// "a.b.c.d/len" form with host bits cleared (the kernel refuses a route with host bits).
std::string rootScript(std::string_view path, net::RouteVerb verb, uid_t uid) {
  std::string p(path);
  net::BypassRoutes routes;
  try {
    routes = net::parseRouteScript(readOwnedFile(AT_FDCWD, p, uid, kScriptCap, p, "a route script"), verb);
  } catch (const net::RouteScriptRefused& e) {
    throw HelperError(p + " " + e.what());
  }
  for (net::Ipv4Prefix& network : routes.networks) {
    network = net::networkOf(network);
    network.lengthGiven = true;
  }
  return net::routeScriptText(routes, verb);
}

[[noreturn]] void up(const std::string& path) {
  if (path != kConfigFile) throw HelperError("up accepts only " + std::string(kConfigFile));
  const uid_t uid = callerUid();
  const std::string root = rootPrefix();

  UniqueFd dir = openOwnedDirectory(std::string(kConfigDir), uid);
  std::string config = readOwnedFile(dir.get(), std::string(kConfigName), uid, kConfigCap, path, "a tunnel configuration");
  std::string postUp = rootScript(kPostUpScript, net::RouteVerb::Add, uid);
  std::string preDown = rootScript(kPreDownScript, net::RouteVerb::Del, uid);
  const std::string awgQuick = findAwgQuick(root);

  const std::string copies = copyDir(root);
  HookTargets targets{copies + "/" + std::string(kPostUpName), copies + "/" + std::string(kPreDownName)};
  std::string checked;
  try {
    checked = checkTunnelConfig(config, HookLines::RouteScriptsOnly, targets);
  } catch (const ConfigRefused& e) {
    throw HelperError(path + " " + e.what());
  }

  UniqueFd runDir = openSystemDirectory(root + std::string(kRunParent));
  UniqueFd copyDirFd = ensurePrivateDirectory(runDir.get(), std::string(kCopyDirName), 0700, copies);
  {
    // All three are written before any is put in place; a failure leaves the old copies.
    StagedFile postUpCopy(copyDirFd.get(), std::string(kPostUpName), postUp, 0700, targets.postUp);
    StagedFile preDownCopy(copyDirFd.get(), std::string(kPreDownName), preDown, 0700, targets.preDown);
    StagedFile configCopy(copyDirFd.get(), std::string(kConfigName), checked, 0600,
                          copies + "/" + std::string(kConfigName));
    postUpCopy.commit();
    preDownCopy.commit();
    configCopy.commit();
  }
  execProgram({awgQuick, "up", copies + "/" + std::string(kConfigName)});
}

// Whatever the client names, the tunnel goes down with the configuration it came up with:
// root's copy (the client's up, or the boot unit's configuration kept when the unit was
// disabled), else the boot unit's own, else awg-quick looks the name up itself.
[[noreturn]] void down(const std::string& target) {
  if (target != kConfigFile && target != kSystemConfigFile && target != kInterfaceName)
    throw HelperError("down accepts only the tunnel's own configuration path or interface name");
  const std::string root = rootPrefix();
  const std::string awgQuick = findAwgQuick(root);
  const std::string copies = copyDir(root);
  UniqueFd runDir(::open((root + std::string(kRunParent)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd copyDirFd;
  if (runDir.valid()) copyDirFd = openPrivateDirectoryIfExists(runDir.get(), std::string(kCopyDirName), copies);
  if (copyDirFd.valid() && isOurRegularFile(copyDirFd.get(), std::string(kConfigName)))
    execProgram({awgQuick, "down", copies + "/" + std::string(kConfigName)});
  const std::string system = root + std::string(kSystemConfigFile);
  struct stat st {};
  if (::lstat(system.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    execProgram({awgQuick, "down", system});
  execProgram({awgQuick, "down", std::string(kInterfaceName)});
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

  UniqueFd runDir = openSystemDirectory(root + std::string(kRunParent));
  UniqueFd copyDirFd = openPrivateDirectoryIfExists(runDir.get(), std::string(kCopyDirName), copies);
  if (!copyDirFd.valid()) throw HelperError(copies + " does not exist: the tunnel was not brought up by this helper");
  auto readCopy = [&](std::string_view name, const std::string& shown, net::RouteVerb verb) {
    try {
      return net::parseRouteScript(
          readOwnedFile(copyDirFd.get(), std::string(name), ::geteuid(), kScriptCap, shown, "a route script"), verb);
    } catch (const net::RouteScriptRefused& e) {
      throw HelperError(shown + " " + e.what());
    }
  };
  // PreDown is the record of what is installed; PostUp is read only to know it is root's own.
  net::BypassRoutes installed = readCopy(kPreDownName, preDownShown, net::RouteVerb::Del);
  readCopy(kPostUpName, postUpShown, net::RouteVerb::Add);
  // Routes added with no tunnel to bypass would outlive it: nothing's PreDown would run.
  if (::if_nametoindex(std::string(kInterfaceName).c_str()) == 0)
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
  const char* usage = "usage: tunnel_helper up|down PATH | reroute GATEWAY DEVICE";
  try {
    const std::string verb(argc > 1 ? argv[1] : "");
    if (argc == 3 && verb == "up") qm::helpers::up(argv[2]);
    if (argc == 3 && verb == "down") qm::helpers::down(argv[2]);
    if (argc == 4 && verb == "reroute") {
      qm::helpers::reroute(argv[2], argv[3]);
      return 0;
    }
    throw qm::helpers::HelperError(usage);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_helper: %s\n", e.what());
  }
  return 1;
}
