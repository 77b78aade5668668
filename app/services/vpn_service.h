// The one owner of the tunnel in this process: brings it up and down through the root-run
// tunnel helper, remembers which interface and configuration file belong to it, and
// publishes the tunnel status to everyone who listens.
//
// Status texts: "connecting", "connected", "disconnected", or "error: " and a message.
//
// The operations do not serialise one another; callers keep them from overlapping (the
// tray's busy flag, the home screen's flags, the close guard).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/broadcast.h"
#include "platform/async/task.h"
#include "platform/process/process.h"

namespace qm {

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
  };

  static VpnService& instance();
  static std::shared_ptr<VpnService> createForTesting(Paths paths);

  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  const std::string& status() const { return _status; }
  Broadcast<std::string>& statusStream() { return _statusController; }

  // Publishes "connecting", then "connected" or "error: <message>". Never fails itself.
  Task<void> connect(std::string config, std::vector<std::string> bypass);
  // Takes the tunnel down and publishes "disconnected", whatever the down command did.
  Task<void> disconnect();
  // Publishes "connected" when the tunnel's interface exists, else "disconnected".
  Task<void> checkInitialStatus();

  // The polkit action that lets the active local user run `helper` without a password.
  static std::string policyDocument(const std::string& actionId, const std::string& helper);
  static std::string actionId();
  static std::string policyFileName();

 private:
  explicit VpnService(Paths paths);
  // Tests and the benchmark reach the private steps through this.
  friend struct VpnServiceTestAccess;

  std::string _helperPath() const;

  using Self = std::shared_ptr<VpnService>;
  Task<void> _connect(Self keepAlive, std::string config, std::vector<std::string> bypass);
  Task<void> _disconnect(Self keepAlive);
  Task<void> _checkInitialStatus(Self keepAlive);

  void _emit(std::string status);
  Task<ProcessResult> _run(std::vector<std::string> command);
  std::vector<std::string> _upCmd(const std::string& configPath) const;
  std::vector<std::string> _downCmd(const std::optional<std::string>& configPath,
                                    const std::string& interfaceName) const;
  Task<bool> _isInterfaceUp(std::string name);
  static std::string _interfaceNameFromPath(const std::string& path);
  Task<std::string> _writeTempConfig(std::string text);
  Task<void> _ensurePolkitPolicy();
  Task<std::string> _rewriteConfigForLinux(std::string config, std::vector<std::string> bypass);
  Task<std::optional<std::string>> _getDefaultGateway();
  Task<std::optional<std::string>> _getDefaultGwDev();

  Paths _paths;
  Broadcast<std::string> _statusController;
  std::string _status = "disconnected";
  std::optional<std::string> _interfaceName;
  std::optional<std::string> _configPath;
};

}  // namespace qm
