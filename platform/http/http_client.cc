#include "platform/http/http_client.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gunixoutputstream.h>
#include <libsoup/soup.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/async/gio_bridge.h"
#include "platform/files/own_files.h"
#include "platform/glib_handles.h"
#include "platform/http/http_exchange.h"
#include "platform/http/json_body.h"

// Connections are always direct. The client talks to its own control server and to the package
// host that server names; routing that traffic through whatever proxy an environment variable
// or the desktop settings name would make sign-in and tunnel set-up depend on how the program
// was started (a terminal with http_proxy set, the desktop autostart, a restart after an
// update), and such a proxy is often unreachable once the tunnel changes the routes.

namespace qm {
namespace {

constexpr gsize kDownloadChunk = 256 * 1024;
// The body of a failed download is kept for the error, but never more than this.
constexpr gsize kErrorBodyLimit = 64 * 1024;

[[noreturn]] void invalidAddress(const std::string& why) {
  throw HttpError(HttpError::Kind::Connection, "Invalid request address: " + why);
}

// Plain concatenation: RFC 3986 resolution would replace the last segment of the base
// ("…/api/v1" + "servers" gives "…/api/servers").
std::string joinUrl(const std::string& base, const std::string& path) {
  if (base.empty()) return path;
  if (g_uri_peek_scheme(path.c_str()) != nullptr) invalidAddress(path + " is not a path");
  auto baseEnd = base.find_last_not_of('/');
  std::string joined = baseEnd == std::string::npos ? std::string() : base.substr(0, baseEnd + 1);
  auto pathStart = path.find_first_not_of('/');
  if (pathStart != std::string::npos) joined += "/" + path.substr(pathStart);
  return joined;
}

GObjectPtr<SoupMessage> newMessage(const std::string& method, const std::string& url) {
  GError* raw = nullptr;
  GUriPtr uri(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &raw));
  GErrorPtr err(raw);
  if (!uri) invalidAddress(url + ": " + err->message);
  const char* scheme = g_uri_get_scheme(uri.get());
  if (g_ascii_strcasecmp(scheme, "https") != 0 && g_ascii_strcasecmp(scheme, "http") != 0)
    invalidAddress(url + ": only http and https are supported");
  const char* host = g_uri_get_host(uri.get());
  if (!host || !*host) invalidAddress(url + ": no host");
  return GObjectPtr<SoupMessage>(soup_message_new_from_uri(method.c_str(), uri.get()));
}

void setHeaders(SoupMessage* msg, const std::map<std::string, std::string>& headers) {
  SoupMessageHeaders* h = soup_message_get_request_headers(msg);
  for (const auto& [name, value] : headers) soup_message_headers_replace(h, name.c_str(), value.c_str());
}

bool isSuccess(unsigned status) { return status >= 200 && status <= 299; }

HttpResponse makeResponse(unsigned status, GBytes* bytes) {
  HttpResponse response;
  response.status = static_cast<int>(status);
  gsize size = 0;
  const auto* data = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
  if (data && size > 0) response.rawBody.assign(data, size);
  if (!response.rawBody.empty()) {
    if (std::optional<OrderedJson> decoded = decodeJsonBody(response.rawBody)) response.body = std::move(*decoded);
  }
  return response;
}

HttpError badResponse(SoupMessage* msg, HttpResponse response) {
  std::string text = "HTTP status " + std::to_string(response.status);
  const char* reason = soup_message_get_reason_phrase(msg);
  if (reason && *reason) text += std::string(" ") + reason;
  text += " from " + hostAndPort(soup_message_get_uri(msg));
  return HttpError(HttpError::Kind::BadResponse, std::move(text), std::move(response));
}

// The target of a download: created new, never through an existing entry, and deleted again
// unless the download completes.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : _path(std::move(path)) {
    int fd = open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST) throw FileError(_path + ": already exists");
      throw FileError(_path + ": cannot create: " + strerror(e));
    }
    _out = g_unix_output_stream_new(fd, TRUE);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    g_object_unref(_out);
    if (!_complete) removeQuietly(_path);
  }
  GOutputStream* stream() const { return _out; }
  const std::string& path() const { return _path; }
  void finish() {
    GError* raw = nullptr;
    if (!g_output_stream_close(_out, nullptr, &raw)) {
      GErrorPtr err(raw);
      throw FileError(_path + ": cannot close: " + err->message);
    }
    _complete = true;
  }

 private:
  std::string _path;
  GOutputStream* _out = nullptr;
  bool _complete = false;
};

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpOptions opts) : options(std::move(opts)) {
    unsigned receiveMs = options.receiveTimeoutMs.value_or(0);
    receiveSeconds = (receiveMs + 999) / 1000;
    if (!options.caFile.empty()) {
      if (!g_path_is_absolute(options.caFile.c_str()))
        throw std::invalid_argument("CA file must be an absolute path: " + options.caFile);
      // A client with a CA of its own reads it at once: a file that cannot serve is refused
      // where it is given, not at some later request.
      ensureSession();
    }
  }

  // The session is made by the first request: making one starts libsoup's machinery (and
  // with a CA file the TLS backend), which a client made for a screen that never sends, or
  // not yet, must not pay for.
  SoupSession* ensureSession() {
    if (session) return session.get();
    // soup_session_new() would quietly add a 60 s I/O time-out; every setting is explicit here.
    GObjectPtr<SoupSession> made(soup_session_new_with_options("timeout", receiveSeconds, "idle-timeout", 60u,
                                                               "proxy-resolver", static_cast<GProxyResolver*>(nullptr),
                                                               static_cast<char*>(nullptr)));
    if (!options.caFile.empty()) {
      GError* raw = nullptr;
      GTlsDatabase* db = g_tls_file_database_new(options.caFile.c_str(), &raw);
      GErrorPtr err(raw);
      if (!db) throw std::invalid_argument("Cannot load CA file " + options.caFile + ": " + err->message);
      soup_session_set_tls_database(made.get(), db);
      g_object_unref(db);
    }
    session = std::move(made);
    return session.get();
  }

  ExchangeLimits limits() const { return ExchangeLimits{options.connectTimeoutMs.value_or(0), receiveSeconds}; }

  static Task<HttpResponse> send(std::shared_ptr<Impl> self, HttpRequest request,
                                 std::optional<CancelToken> cancel);
  static Task<void> download(std::shared_ptr<Impl> self, std::string url, std::string targetPath,
                             CancelToken cancel, std::function<void(uint64_t, uint64_t)> progress);

  HttpOptions options;
  unsigned receiveSeconds = 0;
  GObjectPtr<SoupSession> session;  // see ensureSession()
  std::vector<HttpInterceptor> interceptors;
};

Task<HttpResponse> HttpClient::Impl::send(std::shared_ptr<Impl> self, HttpRequest request,
                                          std::optional<CancelToken> cancel) {
  GCancellable* external = nullptr;
  if (cancel) external = cancel->gobj();
  for (const auto& [name, value] : self->options.defaultHeaders) request.headers.emplace(name, value);
  // A copy: an interceptor added while this request waits must not move the one running.
  std::vector<HttpInterceptor> interceptors = self->interceptors;
  for (auto& intercept : interceptors) co_await intercept(request);

  GObjectPtr<SoupMessage> msg = newMessage(request.method, joinUrl(self->options.baseUrl, request.path));
  SoupMessage* m = msg.get();
  // Soup re-sends POST, PATCH and DELETE after some redirects as a GET without the body, which
  // would turn a refused request into a success; the 3xx reaches the caller as it came.
  if (request.method != "GET" && request.method != "HEAD") soup_message_add_flags(m, SOUP_MESSAGE_NO_REDIRECT);
  if (request.body) {
    std::string text = request.body->dump();
    GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
    soup_message_set_request_body_from_bytes(m, "application/json", bytes.get());
  }
  setHeaders(m, request.headers);

  SoupExchange exchange(m, external, self->limits());
  if (exchange.abandoned()) throw exchange.failure(nullptr);
  SoupSession* session = self->ensureSession();
  auto op = gioAwait(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
        soup_session_send_and_read_async(session, m, G_PRIORITY_DEFAULT, c, cb, ud);
      },
      exchange.cancellable());
  GAsyncResultPtr result = co_await op;
  GError* raw = nullptr;
  GBytesPtr bytes(soup_session_send_and_read_finish(session, result.get(), &raw));
  GErrorPtr err(raw);
  exchange.settle();
  if (!bytes) throw exchange.failure(err.get());

  HttpResponse response = makeResponse(soup_message_get_status(m), bytes.get());
  if (!isSuccess(soup_message_get_status(m))) throw badResponse(m, std::move(response));
  co_return response;
}

Task<void> HttpClient::Impl::download(std::shared_ptr<Impl> self, std::string url, std::string targetPath,
                                      CancelToken cancel, std::function<void(uint64_t, uint64_t)> progress) {
  GObjectPtr<SoupMessage> msg = newMessage("GET", url);
  SoupMessage* m = msg.get();
  // Without this soup asks for gzip and inflates it, so the bytes read no longer add up to
  // the Content-Length that progress is measured against.
  soup_message_disable_feature(m, SOUP_TYPE_CONTENT_DECODER);
  setHeaders(m, self->options.defaultHeaders);

  SoupExchange exchange(m, cancel.gobj(), self->limits());
  if (exchange.abandoned()) throw exchange.failure(nullptr);
  PartialFile file(targetPath);

  SoupSession* session = self->ensureSession();
  auto op = gioAwait(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
        soup_session_send_async(session, m, G_PRIORITY_DEFAULT, c, cb, ud);
      },
      exchange.cancellable());
  GAsyncResultPtr result = co_await op;
  GError* raw = nullptr;
  GObjectPtr<GInputStream> body(soup_session_send_finish(session, result.get(), &raw));
  GErrorPtr err(raw);
  exchange.settle();
  if (!body) throw exchange.failure(err.get());

  const bool ok = isSuccess(soup_message_get_status(m));
  uint64_t total = 0;
  SoupMessageHeaders* headers = soup_message_get_response_headers(m);
  if (ok && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
    total = static_cast<uint64_t>(soup_message_headers_get_content_length(headers));

  uint64_t received = 0;
  std::string errorBody;
  for (;;) {
    auto read = gioAwait(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
          g_input_stream_read_bytes_async(body.get(), kDownloadChunk, G_PRIORITY_DEFAULT, c, cb, ud);
        },
        exchange.cancellable());
    GAsyncResultPtr readResult = co_await read;
    raw = nullptr;
    GBytesPtr chunk(g_input_stream_read_bytes_finish(body.get(), readResult.get(), &raw));
    GErrorPtr readErr(raw);
    if (!chunk) throw exchange.failure(readErr.get());
    gsize size = g_bytes_get_size(chunk.get());
    if (size == 0) break;

    if (!ok) {
      const auto* data = static_cast<const char*>(g_bytes_get_data(chunk.get(), nullptr));
      errorBody.append(data, std::min<gsize>(size, kErrorBodyLimit - errorBody.size()));
      if (errorBody.size() >= kErrorBodyLimit) break;
      continue;
    }

    // write_bytes keeps its own reference to the data, so a write still running when this
    // frame is destroyed never reads freed memory.
    gsize written = 0;
    while (written < size) {
      GBytesPtr rest(g_bytes_new_from_bytes(chunk.get(), written, size - written));
      auto write = gioAwait(
          [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
            g_output_stream_write_bytes_async(file.stream(), rest.get(), G_PRIORITY_DEFAULT, c, cb, ud);
          },
          exchange.cancellable());
      GAsyncResultPtr writeResult = co_await write;
      raw = nullptr;
      gssize n = g_output_stream_write_bytes_finish(file.stream(), writeResult.get(), &raw);
      GErrorPtr writeErr(raw);
      if (n < 0) {
        if (g_error_matches(writeErr.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) throw exchange.failure(writeErr.get());
        throw FileError(file.path() + ": cannot write: " + writeErr->message);
      }
      written += static_cast<gsize>(n);
    }
    received += size;
    if (total > 0 && progress) progress(received, total);
  }

  if (!ok) {
    GBytesPtr bytes(g_bytes_new(errorBody.data(), errorBody.size()));
    throw badResponse(m, makeResponse(soup_message_get_status(m), bytes.get()));
  }
  file.finish();
}

HttpClient::HttpClient(HttpOptions options) : _impl(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

void HttpClient::addInterceptor(HttpInterceptor interceptor) { _impl->interceptors.push_back(std::move(interceptor)); }

// The task holds the client's state, so a request still under way when its client object is
// destroyed finishes normally instead of touching freed memory.
Task<HttpResponse> HttpClient::send(HttpRequest request, std::optional<CancelToken> cancel) {
  return Impl::send(_impl, std::move(request), std::move(cancel));
}

Task<void> HttpClient::download(std::string url, std::string targetPath, CancelToken cancel,
                                std::function<void(uint64_t, uint64_t)> progress) {
  return Impl::download(_impl, std::move(url), std::move(targetPath), std::move(cancel), std::move(progress));
}

const HttpOptions& HttpClient::options() const noexcept { return _impl->options; }

}  // namespace qm
