// Starting the client at desktop login (an autostart desktop entry) and bringing the tunnel
// up at boot (the boot unit, managed by the service installer run as root through pkexec).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/task.h"

namespace qm {

// Jenkins's one-at-a-time hash over the UTF-16 code units of `utf8`, cut to 30 bits and never 0.
// Unseeded on purpose: the value is compared across program runs.
uint32_t configurationHash(std::string_view utf8);

// Cheap to create; every object works on the same entry, unit and preference.
class AutostartService {
 public:
  AutostartService();
  // Tests point the installer and the temporary files elsewhere.
  AutostartService(std::string helperPath, std::string tempDirectory);

  // Writes or removes the desktop entry. The caller pairs it with the autostart preference.
  Task<void> setEnabled(bool enabled);
  std::string _desktopFilePath() const;

  Task<bool> isSystemBootEnabled();
  // Enabling needs a non-empty configuration; without one it answers false and runs nothing.
  Task<bool> setSystemBootEnabled(bool enabled, std::optional<std::string> config);
  // Hands the boot unit the boot-time form of `config` when the unit is enabled and the form
  // differs from the one it accepted last.
  Task<void> updateSystemConfigIfNeeded(std::string config);

  // Drops the hook lines and sends every peer's whole traffic through the tunnel.
  static std::string _simplifyConfig(std::string_view config);
  // Creates a new owner-only file holding `config` and gives its path.
  Task<std::string> _writeTmp(std::string config);
  const std::string& _helperPath() const noexcept { return _helperFile; }

 private:
  std::string _helperFile;
  std::string _tempDirectory;
};

}  // namespace qm
