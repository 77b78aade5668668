/*
 * Turns method calls into JSON requests to the control server and keeps the sign-in token and
 * client settings in the preferences store. Request methods hand a shared state to coroutines,
 * which build the request, send it through the HTTP client and check the reply before returning
 * plain values. An interceptor adds the bearer token on the way out, so login has to finish saving
 * it before later requests can carry it. The token lives either in a process-wide variable or in
 * the store, and the variable is consulted first. The remaining accessors work on stored values
 * without a request.
 */
#include "core/services/api_service.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/errors.h"
#include "platform/build_settings.h"
#include "platform/http/http_client.h"
#include "platform/preferences/preferences_store.h"

namespace qm {
namespace {

constexpr const char* kTokenKey = "api_token";
// Used both to build configuration keys and to recognise them as secret in isSecretPreference, so
// the two cannot drift apart when the prefix changes.
constexpr std::string_view kWgConfigPrefix = "wg_config_";
constexpr const char* kCachedServersKey = "cached_servers";
constexpr const char* kLastServerIdKey = "last_server_id";
constexpr const char* kAutostartKey = "autostart_enabled";
constexpr const char* kKillSwitchKey = "kill_switch";
constexpr const char* kConnectFailed = "Ошибка подключения";

std::string wgConfigKey(int64_t id) { return std::string(kWgConfigPrefix) + std::to_string(id); }
std::string bypassCidrsKey(int64_t id) { return "bypass_cidrs_" + std::to_string(id); }

PreferencesStore& store() { return PreferencesStore::instance(); }

HttpRequest makeRequest(const char* method, const char* path) {
  HttpRequest request;
  request.method = method;
  request.path = path;
  return request;
}

// One bad element rejects the whole list, because the TypeError from Server::fromJson is not
// caught here. `what` names the source in the message, as the same check serves the server's reply
// and the cached copy.
std::vector<Server> serversFromJson(const OrderedJson& list, const char* what) {
  if (!list.is_array()) throw TypeError(std::string(what) + ": expected an array, not " + list.type_name());
  std::vector<Server> servers;
  servers.reserve(list.size());
  for (const auto& item : list) servers.push_back(Server::fromJson(item));
  return servers;
}

ConnectResult connectResultFromJson(const OrderedJson& reply) {
  if (!reply.is_object()) throw TypeError(std::string("connect: expected an object, not ") + reply.type_name());
  auto config = reply.find("config");
  // The configuration is the one required field: without it there is nothing to connect with, so a
  // missing key and a wrong type are treated alike.
  if (config == reply.end() || !config->is_string()) throw TypeError("connect: \"config\" must be a string");
  ConnectResult result;
  result.config = config->get<std::string>();
  // Anything but an array means "no bypass list"; inside an array only texts are accepted.
  auto cidrs = reply.find("bypass_cidrs");
  if (cidrs != reply.end() && cidrs->is_array()) {
    for (const auto& item : *cidrs) {
      if (!item.is_string()) throw TypeError("connect: \"bypass_cidrs\" must hold strings only");
      result.bypassCidrs.push_back(item.get<std::string>());
    }
  }
  return result;
}

// The message of a failed connect request: the server's own "error" text when its reply
// carries one, the general text otherwise.
std::string connectFailureMessage(const HttpError& failure) {
  const auto& response = failure.response();
  // Covers a failure that came without any reply as well as a reply whose body is not a JSON
  // object, where looking up "error" would make no sense.
  if (!response || !response->body.is_object()) return kConnectFailed;
  auto error = response->body.find("error");
  if (error == response->body.end() || error->is_null()) return kConnectFailed;
  // This TypeError leaves through the catch block in connect, so the caller then gets it instead
  // of a MessageError.
  if (!error->is_string()) throw TypeError("connect: \"error\" must be a string or null");
  return error->get<std::string>();
}

}  // namespace

// Shared by every ApiService object in the process and never written to the store; it holds the
// token of a sign-in that is not to be remembered.
std::optional<std::string> ApiService::_memoryToken;

// Matches the token key exactly and configurations by prefix: "wg_config_7" is secret,
// "bypass_cidrs_7" is not. A new secret key has to be added here to be recognised.
bool ApiService::isSecretPreference(std::string_view key) {
  return key == kTokenKey || key.starts_with(kWgConfigPrefix);
}

namespace detail {

// Everything a request needs after its first wait lives here, held by the request's own frame.
struct ApiServiceState {
  explicit ApiServiceState(const ApiServiceOptions& options) : http(httpOptions(options)) {
    http.addInterceptor(&ApiServiceState::authorize);
  }

  static HttpOptions httpOptions(const ApiServiceOptions& options) {
    HttpOptions http;
    // The address is fixed when the state is built; changing the environment variable later does
    // not affect an existing object.
    http.baseUrl = ApiService::baseUrl();
    http.connectTimeoutMs = options.connectTimeoutMs;
    http.receiveTimeoutMs = options.receiveTimeoutMs;
    http.defaultHeaders["Accept"] = "application/json";
    http.caFile = options.caFile;
    return http;
  }

  // Read anew for every request, so a sign-in or sign-out through any object counts at once.
  static Task<void> authorize(HttpRequest& request) {
    std::optional<std::string> token = co_await ApiService::_readToken();
    // Without a token the request goes out with no Authorization header, which is what lets the
    // first login through the same client.
    if (token) request.headers["Authorization"] = "Bearer " + *token;
  }

  // The state and the texts are taken by value so that the coroutine frame owns them: the
  // ApiService object and the caller's strings may be gone before the reply arrives. The other
  // requests follow the same pattern.
  static Task<void> login(std::shared_ptr<ApiServiceState> self, std::string login, std::string password,
                          bool remember) {
    HttpRequest request = makeRequest("POST", "/auth/login");
    OrderedJson body = OrderedJson::object();
    body["login"] = std::move(login);
    body["password"] = std::move(password);
    request.body = std::move(body);
    HttpResponse response = co_await self->http.send(std::move(request));
    const OrderedJson& reply = response.body;
    if (!reply.is_object()) throw TypeError(std::string("login: expected an object, not ") + reply.type_name());
    auto token = reply.find("token");
    if (token == reply.end() || !token->is_string()) throw TypeError("login: \"token\" must be a string");
    std::string value = token->get<std::string>();
    // The token is saved only after the reply has passed its checks, so a failed or malformed
    // login leaves the current token as it was.
    co_await ApiService::_saveToken(std::move(value), remember);
  }

  static Task<std::vector<Server>> getServers(std::shared_ptr<ApiServiceState> self) {
    HttpRequest request = makeRequest("GET", "/servers");
    HttpResponse response = co_await self->http.send(std::move(request));
    co_return serversFromJson(response.body, "servers");
  }

  static Task<ConnectResult> connect(std::shared_ptr<ApiServiceState> self, int64_t serverId, std::string platform) {
    HttpRequest request = makeRequest("POST", "/connect");
    OrderedJson body = OrderedJson::object();
    body["server_id"] = serverId;
    body["platform"] = std::move(platform);
    request.body = std::move(body);
    HttpResponse response;
    try {
      response = co_await self->http.send(std::move(request));
    } catch (const HttpError& failure) {
      throw MessageError(connectFailureMessage(failure));
    }
    co_return connectResultFromJson(response.body);
  }

  static Task<void> disconnect(std::shared_ptr<ApiServiceState> self) {
    HttpRequest request = makeRequest("DELETE", "/connect");
    // The reply is not examined: completing without an exception is the whole result.
    co_await self->http.send(std::move(request));
  }

  static Task<void> changePassword(std::shared_ptr<ApiServiceState> self, std::string current,
                                   std::string newPassword) {
    HttpRequest request = makeRequest("PATCH", "/me/password");
    OrderedJson body = OrderedJson::object();
    body["current_password"] = std::move(current);
    // Copied here and moved in the next line. Moving it here already would leave the confirmation
    // with a moved-from string, and the two fields could differ.
    body["password"] = newPassword;
    body["password_confirmation"] = std::move(newPassword);
    request.body = std::move(body);
    co_await self->http.send(std::move(request));
  }

  HttpClient http;
};

}  // namespace detail

ApiService::ApiService(ApiServiceOptions options) : _state(std::make_shared<detail::ApiServiceState>(options)) {}

ApiService::~ApiService() = default;

namespace {

// The token and the password travel to this address: in the clear only to this machine.
bool acceptableOverride(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  // Scheme and host are copied because the texts belong to `uri` and are gone after the unref
  // below.
  const std::string scheme = g_uri_get_scheme(uri);
  const char* hostText = g_uri_get_host(uri);
  const std::string host = hostText ? hostText : "";
  g_uri_unref(uri);
  // With https any non-empty host is accepted; the loopback rule below applies to plain http
  // alone.
  if (g_ascii_strcasecmp(scheme.c_str(), "https") == 0) return !host.empty();
  if (g_ascii_strcasecmp(scheme.c_str(), "http") != 0) return false;
  if (host == "localhost" || host == "::1") return true;
  // Parses numeric addresses only and does no name lookup, so a host name other than "localhost"
  // gives null and is refused.
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  if (!address) return false;
  const bool loopback = g_inet_address_get_is_loopback(address);
  g_object_unref(address);
  return loopback;
}

}  // namespace

std::string ApiService::baseUrl() {
  // The one place the address is read: for development and tests only.
  const char* override = std::getenv("QUENMARROW_API_URL");
  // An empty variable counts as unset and falls back silently, without the message below.
  if (!override || !*override) return build::kApiUrl;
  if (acceptableOverride(override)) return override;
  // Kept for the life of the process, so the message appears once however many objects ask for the
  // address.
  static bool said = false;
  if (!said) {
    said = true;
    fprintf(stderr, "quenmarrow_vpn: QUENMARROW_API_URL ignored: plain http is allowed only to this machine\n");
  }
  return build::kApiUrl;
}

Task<void> ApiService::login(std::string login, std::string password, bool remember) {
  return detail::ApiServiceState::login(_state, std::move(login), std::move(password), remember);
}

Task<std::vector<Server>> ApiService::getServers() { return detail::ApiServiceState::getServers(_state); }

Task<ConnectResult> ApiService::connect(int64_t serverId) {
  return detail::ApiServiceState::connect(_state, serverId, platform);
}

Task<void> ApiService::disconnect() { return detail::ApiServiceState::disconnect(_state); }

Task<void> ApiService::changePassword(std::string current, std::string newPassword) {
  return detail::ApiServiceState::changePassword(_state, std::move(current), std::move(newPassword));
}

// The accessors below touch no member: only the store and the process-wide token.

Task<void> ApiService::_saveToken(std::string token, bool remember) {
  // Nothing is written to the store in this case, so this token ends with the process.
  if (!remember) {
    _memoryToken = std::move(token);
    co_return;
  }
  co_await store().setString(kTokenKey, std::move(token));
  // _readToken prefers the memory token, so one left over from an earlier sign-in would hide the
  // token just saved. It is dropped after the write, so if the write throws, the earlier token
  // stays in use.
  _memoryToken.reset();
}

Task<std::optional<std::string>> ApiService::_readToken() {
  if (_memoryToken) co_return _memoryToken;
  co_return co_await store().getString(kTokenKey);
}

Task<bool> ApiService::isLoggedIn() {
  std::optional<std::string> token = co_await _readToken();
  // An empty stored token counts as signed out. The answer is purely local: the server is not
  // asked whether it still accepts the token.
  co_return token && !token->empty();
}

// Both places have to be cleared, or _readToken would go on finding a token. Cached servers and
// configurations stay in the store, and no request is sent.
Task<void> ApiService::logout() {
  _memoryToken.reset();
  co_await store().remove(kTokenKey);
}

Task<std::vector<Server>> ApiService::getCachedServers() {
  std::optional<std::string> text = co_await store().getString(kCachedServersKey);
  // Nothing cached yet is a normal state and gives an empty list, while a damaged or misshapen
  // text raises TypeError.
  if (!text) co_return std::vector<Server>();
  OrderedJson list;
  try {
    list = OrderedJson::parse(*text);
  } catch (const OrderedJson::parse_error&) {
    throw TypeError("cached_servers: the stored text is not JSON");
  }
  co_return serversFromJson(list, "cached_servers");
}

Task<void> ApiService::setCachedServers(std::vector<Server> servers) {
  // Started explicitly as an array so that an empty list is stored as "[]"; a default-constructed
  // value would be stored as "null", which getCachedServers rejects.
  OrderedJson list = OrderedJson::array();
  for (const auto& server : servers) list.push_back(server.toJson());
  co_await store().setString(kCachedServersKey, list.dump());
}

Task<std::optional<int64_t>> ApiService::getLastServerId() { return store().getInt(kLastServerIdKey); }

Task<void> ApiService::setLastServerId(int64_t id) { return store().setInt(kLastServerIdKey, id); }

Task<std::optional<std::string>> ApiService::getWgConfig(int64_t id) { return store().getString(wgConfigKey(id)); }

Task<void> ApiService::setWgConfig(int64_t id, std::string config) {
  return store().setString(wgConfigKey(id), std::move(config));
}

Task<std::vector<std::string>> ApiService::getBypassCidrs(int64_t id) {
  std::optional<std::string> text = co_await store().getString(bypassCidrsKey(id));
  std::vector<std::string> cidrs;
  // Without this check an empty text would reach the last push_back and come back as a list with
  // one empty entry.
  if (!text || text->empty()) co_return cidrs;
  // Every comma splits, and nothing is trimmed: the list comes back exactly as it was stored.
  size_t start = 0;
  while (true) {
    size_t comma = text->find(',', start);
    if (comma == std::string::npos) break;
    cidrs.push_back(text->substr(start, comma - start));
    start = comma + 1;
  }
  // The text after the last comma, or all of it when there is none. "a,,b" gives "a", "" and "b";
  // "a," gives "a" and "".
  cidrs.push_back(text->substr(start));
  co_return cidrs;
}

// Entries must not contain a comma, since nothing is escaped: a single entry "a,b" would be read
// back as two. An empty list is stored as an empty text, which getBypassCidrs turns back into an
// empty list.
Task<void> ApiService::setBypassCidrs(int64_t id, std::vector<std::string> cidrs) {
  std::string joined;
  for (size_t i = 0; i < cidrs.size(); ++i) {
    if (i > 0) joined += ',';
    joined += cidrs[i];
  }
  return store().setString(bypassCidrsKey(id), std::move(joined));
}

Task<bool> ApiService::getAutostartEnabled() {
  std::optional<bool> enabled = co_await store().getBool(kAutostartKey);
  // A setting that was never stored reads as off; the kill switch below follows the same rule.
  co_return enabled.value_or(false);
}

Task<void> ApiService::setAutostartEnabled(bool enabled) { return store().setBool(kAutostartKey, enabled); }

Task<bool> ApiService::getKillSwitch() {
  std::optional<bool> on = co_await store().getBool(kKillSwitchKey);
  co_return on.value_or(false);
}

Task<void> ApiService::setKillSwitch(bool on) { return store().setBool(kKillSwitchKey, on); }

}  // namespace qm
