// Connecting to one server: the control server's configuration first, the stored one when the
// control server cannot be reached but the internet can. One piece of code for the home
// screen (and the start at login, which is the home screen connecting on its own) and the
// tray; each says what it keeps and what it falls back to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace qm {

class ApiService;
class AutostartService;
class VpnService;

struct TunnelConnectOptions {
  // Keep the issued configuration and bypass list under the server's id.
  bool storeIssued = true;
  // When the request fails for a reason other than a known refusal: probe the internet and
  // connect with the stored configuration.
  bool fallBackToStored = true;
  // Hand the boot unit the configuration after the tunnel was attempted.
  bool refreshBootService = true;
};

struct TunnelConnectDeps {
  std::shared_ptr<ApiService> api;
  VpnService* vpn = nullptr;
  std::shared_ptr<AutostartService> autostart;  // needed with refreshBootService
  std::function<Task<bool>()> internetAvailable;  // needed with fallBackToStored
  // Asked after every wait: false ends the attempt without another step (a screen that was
  // closed must not bring a tunnel up behind it).
  std::function<bool()> stillWanted;
  // Told once the stored configuration is about to be used.
  std::function<void()> onFallback;
};

struct TunnelConnectOutcome {
  // The attempt ended before the tunnel was tried, or the fallback failed: the text to show.
  // Empty when the tunnel was tried (its own outcome is the tunnel's published state) or the
  // attempt was no longer wanted.
  std::optional<std::string> error;
  bool usedStored = false;
};

// A failure text that is the control server's final answer: no fallback is tried for it.
bool isKnownApiError(const std::string& failureText);

Task<TunnelConnectOutcome> connectToServer(TunnelConnectDeps deps, int64_t serverId, TunnelConnectOptions options);

}  // namespace qm
