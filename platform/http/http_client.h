// HTTP client on libsoup 3, for the GLib main loop.
//
// One session per client object, so each object keeps its own time-out policy. TLS
// certificates are always verified; tests trust their own CA through `caFile`, never by
// switching verification off. Redirects are never followed for POST, PATCH and DELETE, and a
// redirect that leaves https fails the request. Proxy settings from the environment are not
// used for loopback addresses.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/cancel_token.h"
#include "platform/async/task.h"

namespace qm {

using OrderedJson = nlohmann::ordered_json;

struct HttpOptions {
  // Request paths are appended to it ("…/api/v1" + "/servers"). Empty: paths are absolute URLs.
  std::string baseUrl;
  // Time to establish the connection (TCP and TLS). Empty: no limit of its own.
  std::optional<unsigned> connectTimeoutMs;
  // Longest wait for reply data once the request is under way. Empty: wait for ever.
  std::optional<unsigned> receiveTimeoutMs;
  std::map<std::string, std::string> defaultHeaders;
  // Absolute path of a PEM file whose CAs are the only ones trusted (tests). Empty: system CAs.
  std::string caFile;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH", "DELETE"
  std::string path;    // appended to the base URL
  std::map<std::string, std::string> headers;
  std::optional<OrderedJson> body;  // sent as application/json, key order kept
};

struct HttpResponse {
  int status = 0;
  OrderedJson body;       // the decoded reply; null when the body is empty
  std::string rawBody;    // the reply as received
};

class HttpError : public std::runtime_error {
 public:
  enum class Kind { BadResponse, ConnectTimeout, ReceiveTimeout, Connection, Cancelled };
  HttpError(Kind kind, std::string message, std::optional<HttpResponse> response = std::nullopt)
      : std::runtime_error(std::move(message)), kind_(kind), response_(std::move(response)) {}
  Kind kind() const noexcept { return kind_; }
  // Present for BadResponse only: the status and the decoded body of the reply.
  const std::optional<HttpResponse>& response() const noexcept { return response_; }

 private:
  Kind kind_;
  std::optional<HttpResponse> response_;
};

// Runs before every request and may change it (headers); it may wait.
using HttpInterceptor = std::function<Task<void>(HttpRequest&)>;

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void addInterceptor(HttpInterceptor interceptor);

  // Sends the request; a status outside 200–299 is an HttpError of kind BadResponse.
  // A reply body that is not JSON is kept in rawBody, with `body` null.
  Task<HttpResponse> send(HttpRequest request);

  // Streams `url` (absolute) into a new file at `targetPath`, reporting (received, total)
  // whenever data arrived and the server announced a length. The file is created new and
  // never through an existing entry; on any failure or cancellation it is deleted.
  Task<void> download(std::string url, std::string targetPath, CancelToken cancel,
                      std::function<void(uint64_t received, uint64_t total)> progress);

  const HttpOptions& options() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm
