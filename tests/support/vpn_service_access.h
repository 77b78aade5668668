// Reaches the private steps and fields of VpnService for tests and benchmarks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/services/vpn_service.h"

namespace qm {

struct VpnServiceTestAccess {
  static const std::optional<std::string>& interfaceName(const VpnService& s) { return s._interfaceName; }
  static const std::optional<std::string>& configPath(const VpnService& s) { return s._configPath; }
  static Task<std::string> rewriteConfigForLinux(VpnService& s, std::string config, std::vector<std::string> bypass) {
    return s._rewriteConfigForLinux(std::move(config), std::move(bypass));
  }
  static Task<std::string> writeTempConfig(VpnService& s, std::string text) {
    return s._writeTempConfig(std::move(text));
  }
  // The driver is at work (a wish or a chore).
  static bool driving(const VpnService& s) { return !s._driverIdle.isSet(); }
  // Every program the service runs goes through `runner` from now on.
  static void runPrograms(VpnService& s, tunnel_files::Runner runner) { s._runProgram = std::move(runner); }
  static const TunnelFacts& facts(const VpnService& s) { return s._facts; }
  static std::string interfaceNameFromPath(const std::string& path) { return VpnService::_interfaceNameFromPath(path); }
};

}  // namespace qm
