// HTTP client on libsoup 3, for the GLib main loop.
//
// One session per client object, so each object keeps its own time-out policy. TLS
// certificates are always verified; tests trust their own CA through `caFile`, never by
// switching verification off. Redirects are followed for GET only, and a redirect that leaves
// https fails the request. Connections are always direct: proxy settings of the desktop and the
// environment are not used (see the note in http_client.cc).
//
// Every call must come from the thread whose thread-default main context was current when the
// client was made; replies and time-outs are dispatched on that context. A request under way
// keeps what it needs alive: destroying the client object does not cut it short.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  // Time until the connection is ready (name look-up, a free connection slot, TCP and TLS),
  // for the first address and again after each redirect. Empty or 0: no limit of its own.
  std::optional<unsigned> connectTimeoutMs;
  // Longest wait for any data once the request is under way (an idle limit, not a deadline).
  // Applied in whole seconds, rounded up. Empty or 0: wait for ever. It also bounds every
  // single wait while connecting, so a shorter one cuts the connect time-out short.
  std::optional<unsigned> receiveTimeoutMs;
  std::map<std::string, std::string> defaultHeaders;
  // Absolute path of a PEM file whose CAs are the only ones trusted (tests). Empty: system CAs.
  // A relative path or an unreadable file makes the constructor throw std::invalid_argument.
  std::string caFile;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH", "DELETE"
  // Appended to the base URL with exactly one "/" between them ("…/api/v1" + "/servers").
  // With an empty base URL it is the whole absolute address. An absolute address as the path
  // of a client with a base URL, an address that does not parse, and a scheme other than http
  // and https are refused before anything is sent (HttpError of kind Connection).
  std::string path;
  // Sent after the default headers of the client; a header of the same name wins over them.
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
      : std::runtime_error(std::move(message)), _kind(kind), _response(std::move(response)) {}
  Kind kind() const noexcept { return _kind; }
  // Present for BadResponse only: the status and the decoded body of the reply.
  const std::optional<HttpResponse>& response() const noexcept { return _response; }

 private:
  Kind _kind;
  std::optional<HttpResponse> _response;
};

// Runs before every request sent with send(), in the order added, and may change it (headers);
// it may wait. The request already carries the client's default headers.
using HttpInterceptor = std::function<Task<void>(HttpRequest&)>;

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void addInterceptor(HttpInterceptor interceptor);

  // Sends the request; a status outside 200–299 is an HttpError of kind BadResponse.
  // A reply body that is not JSON, or nests deeper than kMaxJsonBodyDepth (json_body.h), is
  // kept in rawBody, with `body` null. Cancelling `cancel` ends the request with an HttpError
  // of kind Cancelled.
  Task<HttpResponse> send(HttpRequest request, std::optional<CancelToken> cancel = std::nullopt);

  // Streams `url` (absolute; the base URL is not used) with GET into a new file at `targetPath`,
  // reporting (received, total) whenever data arrived and the server announced a length. The
  // default headers are sent; interceptors are not run, so credentials they add never reach a
  // download host. The file is created new (mode 0600) and never through an existing entry:
  // an existing file or link of that name makes this throw FileError before anything is sent,
  // and is left as it was. On any later failure or cancellation the partial file is deleted
  // and the error (HttpError, or FileError when writing fails) reaches the caller.
  Task<void> download(std::string url, std::string targetPath, CancelToken cancel,
                      std::function<void(uint64_t received, uint64_t total)> progress);

  const HttpOptions& options() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace qm
