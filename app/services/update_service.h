// Self-update: asks the control server whether a newer client exists, fetches its package,
// installs it through the system's package manager and restarts into the new program.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "platform/async/cancel_token.h"
#include "platform/async/task.h"

namespace qm {

// An offered update; made only by checkForUpdate.
struct AppUpdate {
  std::string version;  // as the server sent it, a build suffix after "+" included
  std::string url;      // the package for this machine; never empty, always https
};

// The package manager's answer: exit code 0 for success, and its trimmed standard error.
struct InstallResult {
  int exitCode = 0;
  std::string message;
  bool operator==(const InstallResult&) const = default;
};

struct UpdateServiceOptions {
  // Absolute path of the only CA file trusted (tests). Empty: the system's CAs.
  std::string caFile;
  // The clock that names downloads, in milliseconds since the epoch. Empty: the real clock.
  std::function<long long()> now;
  // The program started by restartApp. Empty: the running executable.
  std::string program;
};

// Holds nothing between calls; every user makes its own. Download, install and restart are
// virtual so that the update dialog can be driven by a stand-in in tests.
class UpdateService {
 public:
  explicit UpdateService(UpdateServiceOptions options = {});
  virtual ~UpdateService() = default;

  // Never fails: every failure (network, reply, local probe) gives nothing.
  Task<std::optional<AppUpdate>> checkForUpdate();

  // The package address for this machine from the whole version answer, or "". Fails when
  // the member chosen for the package manager is not a text, or when `which` cannot start.
  static Task<std::string> resolveUrl(nlohmann::ordered_json answer);

  // "dpkg" or "rpm", whichever `which` finds first, or nothing.
  static Task<std::optional<std::string>> _linuxPkgManager();

  // True when `remote` is newer than `local`, comparing the first three numeric positions.
  static bool _isNewer(const std::string& remote, const std::string& local);

  // The extension a download of `url` is stored with: "tar.gz", or the last piece's part after
  // its last "." in lower case (a query or fragment stays in it).
  static std::string packageExtension(const std::string& url);

  // Fetches the package into a new file in the temporary directory and gives its path.
  // `onProgress` gets received ÷ total, only when the server announced a length. A failure or
  // cancellation deletes the partial file and reaches the caller as the HTTP client's error.
  virtual Task<std::string> downloadUpdate(AppUpdate update, CancelToken cancel,
                                           std::function<void(double)> onProgress);

  // Installs a downloaded package with pkexec and dpkg or rpm. Fails only when pkexec cannot
  // be started; a package of another kind gives (1, "auto-install not supported on this
  // platform") without running anything.
  virtual Task<InstallResult> installUpdate(std::string path);

  // Starts the program anew, without arguments, and ends this process with exit code 0. The
  // single-instance guard is given up first, so the new process becomes the running instance.
  // When the new process cannot be started, the guard is claimed again and the failure
  // reaches the caller; this process goes on.
  virtual Task<void> restartApp();

 private:
  UpdateServiceOptions _options;
};

// In a build with QM_TEST_HOOKS, and with QUENMARROW_TEST_RESTART_AFTER_MS=N in the
// environment (tests of the restart only), the program restarts itself N ms after start-up.
// Otherwise nothing happens.
void restartAfterStartupIfRequested();

}  // namespace qm
