// tunnel_helper up|down: brings the client's tunnel up and down as root. The privilege policy
// lets an active local user run this without a password, so it must not be a way to run
// anything else as root: it takes only the client's own files, reads them as awg-quick and the
// shell would, refuses everything but the client's own kind of content, writes root's copies
// anew from what it read (where only root can write), and runs awg-quick on the copy.
//
//   tunnel_helper up /tmp/quenmarrow_conf/quenmarrow_vpn.conf
//   tunnel_helper down /tmp/quenmarrow_conf/quenmarrow_vpn.conf | /etc/amnezia/amneziawg/quenmarrow_vpn.conf | quenmarrow_vpn
//
// awg-quick's exit status and standard error are passed through: it replaces this process.

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "helpers/privileged_io.h"
#include "base/route_script.h"
#include "helpers/tunnel_config_check.h"

namespace qm::helpers {
namespace {

constexpr std::string_view kConfigDir = "/tmp/quenmarrow_conf";
constexpr std::string_view kConfigName = "quenmarrow_vpn.conf";
constexpr std::string_view kConfigPath = "/tmp/quenmarrow_conf/quenmarrow_vpn.conf";
constexpr std::string_view kInterfaceName = "quenmarrow_vpn";
constexpr std::string_view kSystemConfigPath = "/etc/amnezia/amneziawg/quenmarrow_vpn.conf";
constexpr std::string_view kRunParent = "/run";
constexpr std::string_view kCopyDirName = "quenmarrow_vpn";
constexpr std::string_view kPostUpName = "vpn_postup.sh";
constexpr std::string_view kPreDownName = "vpn_predown.sh";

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
  if (path != kConfigPath) throw HelperError("up accepts only " + std::string(kConfigPath));
  const uid_t uid = callerUid();
  const std::string root = rootPrefix();

  Fd dir = openOwnedDirectory(std::string(kConfigDir), uid);
  std::string config = readOwnedFile(dir.get(), std::string(kConfigName), uid, kConfigCap, path, "a tunnel configuration");
  std::string postUp = rootScript(kClientPostUp, net::RouteVerb::Add, uid);
  std::string preDown = rootScript(kClientPreDown, net::RouteVerb::Del, uid);
  const std::string awgQuick = findAwgQuick(root);

  const std::string copies = copyDir(root);
  HookTargets targets{copies + "/" + std::string(kPostUpName), copies + "/" + std::string(kPreDownName)};
  std::string checked;
  try {
    checked = checkTunnelConfig(config, HookLines::RouteScriptsOnly, targets);
  } catch (const ConfigRefused& e) {
    throw HelperError(path + " " + e.what());
  }

  Fd runDir = openSystemDirectory(root + std::string(kRunParent));
  Fd copyDirFd = ensurePrivateDirectory(runDir.get(), std::string(kCopyDirName), 0700, copies);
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
  if (target != kConfigPath && target != kSystemConfigPath && target != kInterfaceName)
    throw HelperError("down accepts only the tunnel's own configuration path or interface name");
  const std::string root = rootPrefix();
  const std::string awgQuick = findAwgQuick(root);
  const std::string copies = copyDir(root);
  Fd runDir(::open((root + std::string(kRunParent)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd copyDirFd;
  if (runDir.valid()) copyDirFd = openPrivateDirectoryIfExists(runDir.get(), std::string(kCopyDirName), copies);
  if (copyDirFd.valid() && isOurRegularFile(copyDirFd.get(), std::string(kConfigName)))
    execProgram({awgQuick, "down", copies + "/" + std::string(kConfigName)});
  const std::string system = root + std::string(kSystemConfigPath);
  struct stat st {};
  if (::lstat(system.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    execProgram({awgQuick, "down", system});
  execProgram({awgQuick, "down", std::string(kInterfaceName)});
}

}  // namespace
}  // namespace qm::helpers

int main(int argc, char** argv) {
  ::umask(077);
  try {
    if (argc != 3) throw qm::helpers::HelperError("usage: tunnel_helper up|down PATH");
    std::string verb(argv[1]);
    if (verb == "up") qm::helpers::up(argv[2]);
    if (verb == "down") qm::helpers::down(argv[2]);
    throw qm::helpers::HelperError("usage: tunnel_helper up|down PATH");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_helper: %s\n", e.what());
  }
  return 1;
}
