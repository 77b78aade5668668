// The client's only way to the control server's JSON API, and the accessors of every value
// the client keeps in its preferences store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/server.h"
#include "platform/async/task.h"

namespace qm {

// What the control server issues for one server: the tunnel configuration and the ranges
// that must stay outside the tunnel.
struct ConnectResult {
  std::string config;
  std::vector<std::string> bypassCidrs;
};

struct ApiServiceOptions {
  unsigned connectTimeoutMs = 10000;
  unsigned receiveTimeoutMs = 15000;
  // Absolute path of the only CA file trusted (tests); empty: the system's CAs.
  std::string caFile;
};

namespace detail {
struct ApiServiceState;
}

// Cheap to create: each object has its own HTTP client, and all of them share the
// preferences store and the in-memory token. Every call keeps what it needs alive itself,
// so an object may be dropped while its requests are still under way.
class ApiService {
 public:
  explicit ApiService(ApiServiceOptions options = {});
  ~ApiService();

  // The control server base URL (…/api/v1): the build setting, or QUENMARROW_API_URL when set.
  static std::string baseUrl();

  // The preferences that are secrets: the token, and every tunnel configuration (it holds the
  // tunnel's private key). The application hands this rule to the preferences store, which
  // keeps their texts in the desktop's Secret Service.
  static bool isSecretPreference(std::string_view key);

  const std::string platform = "linux";

  // HTTP failures of these reach the caller as HttpError; replies of the wrong shape as TypeError.
  Task<void> login(std::string login, std::string password, bool remember);
  Task<std::vector<Server>> getServers();
  // Every HTTP failure becomes a MessageError with the server's "error" text or a general one.
  Task<ConnectResult> connect(int64_t serverId);
  Task<void> disconnect();
  Task<void> changePassword(std::string current, std::string newPassword);

  Task<bool> isLoggedIn();
  // Forgets the token only; the control server is not told.
  Task<void> logout();
  Task<std::vector<Server>> getCachedServers();
  Task<void> setCachedServers(std::vector<Server> servers);
  Task<std::optional<int64_t>> getLastServerId();
  Task<void> setLastServerId(int64_t id);
  Task<std::optional<std::string>> getWgConfig(int64_t id);
  Task<void> setWgConfig(int64_t id, std::string config);
  Task<std::vector<std::string>> getBypassCidrs(int64_t id);
  Task<void> setBypassCidrs(int64_t id, std::vector<std::string> cidrs);
  Task<bool> getAutostartEnabled();
  Task<void> setAutostartEnabled(bool enabled);
  // The kill switch: with it on, nothing leaves but through the tunnel from the user's connect
  // until their disconnect. Off when never set.
  Task<bool> getKillSwitch();
  Task<void> setKillSwitch(bool on);

 private:
  friend struct detail::ApiServiceState;

  static Task<void> _saveToken(std::string token, bool remember);
  static Task<std::optional<std::string>> _readToken();

  // A sign-in that was not to be remembered; one value for the whole process.
  static std::optional<std::string> _memoryToken;

  std::shared_ptr<detail::ApiServiceState> _state;
};

}  // namespace qm
