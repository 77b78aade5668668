// install_service enable FILE | update FILE | disable: the boot unit quenmarrow-vpn-boot, which
// brings the tunnel up before anyone logs in. Run as root through pkexec.
//
// The configuration handed over is one the client downloaded, and the unit runs it as root at
// every boot, so it is installed only when it is a tunnel configuration (sections and known
// keys) and without any hook line: nothing in it is ever run as a command.
//
// The unit brings the tunnel up through the tunnel helper beside this program, not awg-quick
// itself: the helper gives the configuration's name servers to the machine's resolver (awg-quick
// would need a resolvconf that most machines lack) and guards IPv6 as it does for the client.
//
// With the kill switch on, the unit's tunnel comes up behind the block at boot (boot_block.h).
// Only the client knows the switch: after an enable it tells the tunnel helper ("bootblock"),
// which writes the record from the unit's configuration. A disable forgets the record, unless a
// block in place made it.

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/tunnel_paths.h"
#include "helpers/boot_block.h"
#include "helpers/leak_guard.h"
#include "helpers/privileged_io.h"
#include "helpers/tunnel_config_check.h"

namespace qm::helpers {
namespace {

using namespace tunnel_paths;
constexpr std::string_view kUnitName = kBootUnitName;
constexpr std::string_view kUnitFile = kBootUnitFile.substr(kBootUnitDir.size() + 1);
constexpr std::string_view kUnitDir = kBootUnitDir;
constexpr std::string_view kToolParent = "/etc/amnezia";
// Far beyond any real configuration; it only keeps a mistaken file from filling root's memory.
constexpr std::size_t kConfigCap = 16 * 1024 * 1024;

struct Paths {
  std::string root;
  std::string unitDir;
  std::string unitPath;
  std::string toolParent;
  std::string toolDir;
  std::string configPath;
};

Paths paths() {
  Paths p;
  p.root = rootPrefix();
  p.unitDir = p.root + std::string(kUnitDir);
  p.unitPath = p.unitDir + "/" + std::string(kUnitFile);
  p.toolParent = p.root + std::string(kToolParent);
  p.toolDir = p.toolParent + "/" + std::string(kSystemToolDirName);
  p.configPath = p.toolDir + "/" + std::string(kConfigName);
  return p;
}

std::string readBootConfig(const std::string& file) {
  if (file.empty() || file[0] != '/') throw HelperError("the configuration must be given by its absolute path");
  std::string text = readOwnedFile(AT_FDCWD, file, callerUid(), kConfigCap, file, "a tunnel configuration");
  try {
    return checkTunnelConfig(text, HookLines::Drop);
  } catch (const ConfigRefused& e) {
    throw HelperError(file + " is not a tunnel configuration: " + e.what());
  }
}

std::string unitText(const std::string& tunnelHelper) {
  const std::string config(kSystemConfigFile);
  return "[Unit]\n"
         "Description=Quenmarrow VPN tunnel at boot\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "RemainAfterExit=yes\n"
         // The network may be up before name resolution is: keep retrying the endpoint's name.
         "Environment=WG_ENDPOINT_RESOLUTION_RETRIES=infinity\n"
         "ExecStart=" + tunnelHelper + " up " + config + "\n"
         "ExecStop=" + tunnelHelper + " down " + config + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void installConfig(const Paths& p, const std::string& text) {
  UniqueFd etc = openSystemDirectory(p.root.empty() ? "/etc" : p.root + "/etc");
  UniqueFd parent = ensurePrivateDirectory(etc.get(), std::string(kSystemToolParentName), 0755, p.toolParent);
  UniqueFd dir = ensurePrivateDirectory(parent.get(), std::string(kSystemToolDirName), 0700, p.toolDir);
  writeFileAtomically(dir.get(), std::string(kConfigName), text, 0600, p.configPath);
}

void removeConfig(const Paths& p) {
  UniqueFd etc = openSystemDirectory(p.root.empty() ? "/etc" : p.root + "/etc");
  UniqueFd parent = openPrivateDirectoryIfExists(etc.get(), std::string(kSystemToolParentName), p.toolParent);
  if (!parent.valid()) return;
  UniqueFd dir = openPrivateDirectoryIfExists(parent.get(), std::string(kSystemToolDirName), p.toolDir);
  if (dir.valid()) removeEntry(dir.get(), std::string(kConfigName), p.configPath);
}

// Folders this installer made for the configuration go with it once empty.
void removeEmptyFolders(const Paths& p) {
  UniqueFd etc = openSystemDirectory(p.root.empty() ? "/etc" : p.root + "/etc");
  UniqueFd parent = openPrivateDirectoryIfExists(etc.get(), std::string(kSystemToolParentName), p.toolParent);
  if (!parent.valid()) return;
  ::unlinkat(parent.get(), std::string(kSystemToolDirName).c_str(), AT_REMOVEDIR);  // kept when not empty
  ::unlinkat(etc.get(), std::string(kSystemToolParentName).c_str(), AT_REMOVEDIR);
}

// The unit is not stopped when it is disabled, and awg-quick takes a tunnel down only with its
// configuration. While the unit's tunnel is up, its configuration moves to root's run folder,
// where the tunnel helper's "down" looks first, unless the client's own copy is there (then
// the tunnel is the client's).
void keepForDown(const Paths& p) {
  if (::if_nametoindex(std::string(kInterfaceName).c_str()) == 0) return;
  UniqueFd etc = openSystemDirectory(p.root.empty() ? "/etc" : p.root + "/etc");
  UniqueFd parent = openPrivateDirectoryIfExists(etc.get(), std::string(kSystemToolParentName), p.toolParent);
  if (!parent.valid()) return;
  UniqueFd dir = openPrivateDirectoryIfExists(parent.get(), std::string(kSystemToolDirName), p.toolDir);
  if (!dir.valid() || !isOurRegularFile(dir.get(), std::string(kConfigName))) return;
  const std::string text = readOwnedFile(dir.get(), std::string(kConfigName), ::geteuid(), kConfigCap, p.configPath,
                                          "a tunnel configuration");
  const std::string copies = p.root + "/run/" + std::string(kCopyDirName);
  UniqueFd run = openSystemDirectory(p.root + "/run");
  UniqueFd copyDir = ensurePrivateDirectory(run.get(), std::string(kCopyDirName), 0700, copies);
  if (isOurRegularFile(copyDir.get(), std::string(kConfigName))) return;
  writeFileAtomically(copyDir.get(), std::string(kConfigName), text, 0600, copies + "/" + std::string(kConfigName));
}

void systemctl(std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv{"systemctl"};
  for (auto a : args) argv.emplace_back(a);
  int code = runProgram(argv);
  if (code != 0) throw HelperError("systemctl " + argv[1] + " failed with exit status " + std::to_string(code));
}

void enable(const std::string& file) {
  const Paths p = paths();
  std::string text = readBootConfig(file);
  // A missing awg-quick or a tunnel helper others could change is refused now rather than
  // failing at the next boot; the unit names the helper by its full path.
  findAwgQuick(p.root);
  const std::string unit = unitText(siblingProgram("tunnel_helper"));
  UniqueFd unitDir = openSystemDirectory(p.unitDir);
  const bool wasInstalled = isOurRegularFile(unitDir.get(), std::string(kUnitFile));
  installConfig(p, text);
  try {
    writeFileAtomically(unitDir.get(), std::string(kUnitFile), unit, 0644, p.unitPath);
    systemctl({"daemon-reload"});
    systemctl({"enable", kUnitName});
  } catch (...) {
    // A fresh installation that did not complete is taken back whole; an existing one is left
    // for the next attempt.
    if (!wasInstalled) {
      ::unlinkat(unitDir.get(), std::string(kUnitFile).c_str(), 0);
      try {
        removeConfig(p);
        runProgram({"systemctl", "daemon-reload"});
      } catch (const std::exception&) {
      }
    }
    throw;
  }
}

void update(const std::string& file) {
  const Paths p = paths();
  std::string text = readBootConfig(file);
  // Without the unit the file would be used by nothing but a later manual awg-quick call.
  UniqueFd unitDir = openSystemDirectory(p.unitDir);
  if (!isOurRegularFile(unitDir.get(), std::string(kUnitFile))) throw HelperError("the boot unit is not installed");
  installConfig(p, text);
  // A unit written by an earlier version ran awg-quick itself: it is brought to the current form.
  const std::string unit = unitText(siblingProgram("tunnel_helper"));
  if (readOwnedFile(unitDir.get(), std::string(kUnitFile), ::geteuid(), kConfigCap, p.unitPath, "a unit file") != unit) {
    writeFileAtomically(unitDir.get(), std::string(kUnitFile), unit, 0644, p.unitPath);
    systemctl({"daemon-reload"});
  }
}

void disable() {
  const Paths p = paths();
  UniqueFd unitDir = openSystemDirectory(p.unitDir);
  const bool installed = isOurRegularFile(unitDir.get(), std::string(kUnitFile));
  // The unit is not stopped: a tunnel it brought up stays up until the user disconnects.
  if (installed) systemctl({"disable", kUnitName});
  removeEntry(unitDir.get(), std::string(kUnitFile), p.unitPath);
  keepForDown(p);
  removeConfig(p);
  removeEmptyFolders(p);
  // The record kept for the unit's tunnel goes with it; one that a block in place made stays
  // with that block until its down.
  if (!blockInPlace(p.root)) forgetBlockForBoot(p.root);
  if (installed) systemctl({"daemon-reload"});
}

}  // namespace
}  // namespace qm::helpers

int main(int argc, char** argv) {
  ::umask(077);
  try {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "enable" && argc == 3)
      qm::helpers::enable(argv[2]);
    else if (verb == "update" && argc == 3)
      qm::helpers::update(argv[2]);
    else if (verb == "disable" && argc == 2)
      qm::helpers::disable();
    else
      throw qm::helpers::HelperError("usage: install_service enable FILE | update FILE | disable");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_service: %s\n", e.what());
  }
  return 1;
}
