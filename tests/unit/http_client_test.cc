// The real HTTP client against real servers on 127.0.0.1: an in-process SoupServer on the test's
// own main context, raw sockets for the cases no HTTP server produces on purpose, and a test CA
// made with openssl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/async.h"
#include "platform/files/own_files.h"
#include "platform/http/http_client.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using test::LoopTest;
using test::TempDir;
using Kind = HttpError::Kind;

// ---------------------------------------------------------------------------------------------
// Servers

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  // Names are kept as they arrive and compared with case, so the tests look them up in the
  // spelling that was sent. When a name comes twice, the last value stays.
  std::map<std::string, std::string> headers;
};

// Runs on the same loop as the client under test, so requests move on only while a test runs that
// loop. Each request is recorded before the handler sees it.
class TestServer {
 public:
  using Handler = std::function<void(SoupServerMessage*, const std::string& path)>;

  // With a certificate the server speaks HTTPS only, without one plain HTTP. Port 0 lets the
  // kernel choose, and the resulting address is available from url().
  explicit TestServer(Handler handler, GTlsCertificate* cert = nullptr) : _handler(std::move(handler)) {
    _server = soup_server_new("tls-certificate", cert, nullptr);
    soup_server_add_handler(_server, nullptr, &TestServer::onRequest, this, nullptr);
    GError* err = nullptr;
    int flags = SOUP_SERVER_LISTEN_IPV4_ONLY | (cert ? SOUP_SERVER_LISTEN_HTTPS : 0);
    if (!soup_server_listen_local(_server, 0, static_cast<SoupServerListenOptions>(flags), &err)) {
      // A constructor cannot use ASSERT, so the failure is recorded and the address stays empty.
      ADD_FAILURE() << "listen: " << err->message;
      g_error_free(err);
      return;
    }
    GSList* uris = soup_server_get_uris(_server);
    _port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // The literal address and not "localhost" is used, so the TLS tests check the certificate's IP
    // entry.
    _url = std::string(cert ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port);
  }
  ~TestServer() {
    soup_server_disconnect(_server);
    g_object_unref(_server);
  }
  // The request handler holds a raw pointer to this object, so it must not be copied.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& url() const { return _url; }
  int port() const { return _port; }
  const std::vector<SeenRequest>& seen() const { return _seen; }

 private:
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<TestServer*>(data);
    SeenRequest r;
    r.method = soup_server_message_get_method(msg);
    r.path = path;
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(msg),
        [](const char* name, const char* value, gpointer headers) {
          (*static_cast<std::map<std::string, std::string>*>(headers))[name] = value;
        },
        &r.headers);
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const auto* data2 = static_cast<const char*>(g_bytes_get_data(body, &size));
    // An empty body may come with a null data pointer, which must not be handed to assign().
    if (size > 0) r.body.assign(data2, size);
    g_bytes_unref(body);
    // Recorded before the handler runs, so a test can see a request whose answer is paused or
    // never finished.
    self->_seen.push_back(r);
    self->_handler(msg, path);
  }

  Handler _handler;
  SoupServer* _server = nullptr;
  int _port = 0;
  std::string _url;
  std::vector<SeenRequest> _seen;
};

// The body is copied into the message, because it is sent after this function and often after the
// caller's temporary string is gone.
void reply(SoupServerMessage* msg, unsigned status, const std::string& body,
           const char* type = "application/json") {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// A listening socket on 127.0.0.1 that never accepts. With `fillBacklog` its accept queue is
// full, so the kernel drops further SYNs and a connect hangs in the TCP handshake; without it
// the kernel completes TCP and a TLS handshake hangs instead.
class SilentListener {
 public:
  explicit SilentListener(bool fillBacklog) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 still leaves room for one waiting connection on Linux, and the filler below
    // takes it. With 16 there is room for the client, whose TCP connection then completes although
    // nobody accepts it.
    EXPECT_EQ(listen(_fd, fillBacklog ? 0 : 16), 0);
    // The port was chosen by the kernel in bind(). The same structure, now holding it, is what the
    // filler connects to.
    socklen_t len = sizeof addr;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    if (fillBacklog) {
      _filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // This blocking connect returns at once, because the kernel completes the handshake without
      // accept(). The filler stays open as long as the listener, or the place in the queue would
      // not stay taken.
      EXPECT_EQ(connect(_filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
  }
  ~SilentListener() {
    if (_filler >= 0) close(_filler);
    close(_fd);
  }
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _filler = -1;
  int _port = 0;
};

// Answers every connection with headers announcing 1000 bytes, sends 10 and closes.
class TruncatingServer {
 public:
  TruncatingServer() : _listener(g_socket_listener_new()) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    if (g_socket_listener_add_address(_listener, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound,
                                      nullptr)) {
      _port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    }
    g_object_unref(address);
    g_object_unref(loopback);
    EXPECT_NE(_port, 0);
    // One accept is outstanding at a time, and onAccept() asks for the next. The callbacks hold a
    // raw pointer to this object.
    g_socket_listener_accept_async(_listener, nullptr, &TruncatingServer::onAccept, this);
  }
  ~TruncatingServer() {
    if (_conn) g_object_unref(_conn);
    g_socket_listener_close(_listener);
    g_object_unref(_listener);
  }
  int port() const { return _port; }

 private:
  static void onAccept(GObject* source, GAsyncResult* res, gpointer data) {
    GSocketConnection* conn = g_socket_listener_accept_finish(G_SOCKET_LISTENER(source), res, nullptr, nullptr);
    if (!conn) return;  // the listener was closed: `data` may be gone
    auto* self = static_cast<TruncatingServer*>(data);
    if (self->_conn) g_object_unref(self->_conn);
    // This object owns the one current connection. It is released in onRequest() after the answer,
    // by a newer connection taking its place, or by the destructor.
    self->_conn = conn;
    g_socket_listener_accept_async(self->_listener, nullptr, &TruncatingServer::onAccept, self);
    // Read the request first: closing with unread input would reset the connection instead.
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(conn)), self->_buf, sizeof self->_buf,
                              G_PRIORITY_DEFAULT, nullptr, &TruncatingServer::onRequest, self);
  }
  static void onRequest(GObject*, GAsyncResult*, gpointer data) {
    // The content and result of the read do not matter. Its completion is the sign to answer.
    auto* self = static_cast<TruncatingServer*>(data);
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
    // The size without the terminating zero, so exactly 10 body bytes follow the headers and 990
    // of the announced 1000 are missing.
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(self->_conn)), answer, sizeof answer - 1,
                              nullptr, nullptr, nullptr);
    // Closing here is what ends the body early. Left open, the client would wait for the rest and
    // run into a time limit instead.
    g_io_stream_close(G_IO_STREAM(self->_conn), nullptr, nullptr);
    g_object_unref(self->_conn);
    self->_conn = nullptr;
  }

  GSocketListener* _listener;
  GSocketConnection* _conn = nullptr;
  // A member and not a local, since the asynchronous read fills it after onAccept() has returned.
  char _buf[4096];
  int _port = 0;
};

// A port nobody listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Test certificates, made once per process

struct TlsFiles {
  // Paths of files in the temporary directory, not their contents.
  std::string caPem;
  std::string serverPem;     // for localhost and 127.0.0.1, signed by the test CA
  std::string wrongNamePem;  // for elsewhere.invalid only, signed by the test CA
  // One key serves both server certificates, because both are issued from the same signing
  // request.
  std::string serverKey;
};

// Runs one openssl command in `dir`, so the bare file names in the arguments land there. Throws
// when the program cannot be started or exits with an error.
void openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must not change from here until the program
  // has ended.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  GError* err = nullptr;
  gchar* errText = nullptr;
  gboolean ok = g_spawn_sync(dir.c_str(), argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                             &errText, &status, &err);
  // args[0] is "openssl" by now, so args[1] names the subcommand in the message, for example
  // "req". What openssl wrote to stderr is used when starting it did not fail.
  if (!ok || !g_spawn_check_wait_status(status, nullptr))
    throw std::runtime_error("openssl " + args[1] + " failed: " + (err ? err->message : errText ? errText : ""));
  g_free(errText);
}

// The files are made on the first call, and later calls return the same paths. The directory is
// declared first, so it is destroyed last and exists as long as the paths do.
const TlsFiles& tlsFiles() {
  static TempDir dir;
  static const TlsFiles files = [] {
    const std::string d = dir.path();
    // An elliptic-curve key is made quickly, and -nodes leaves it unencrypted, so it can be loaded
    // without a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The test's own root: -x509 makes it self-signed, and the extensions allow it to sign other
    // certificates.
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    for (const char* a : {"-keyout", "ca.key", "-out", "ca.pem", "-days", "3650", "-subj", "/CN=Test CA",
                          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"})
      ca.push_back(a);
    openssl(d, ca);
    std::vector<std::string> csr = {"req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    for (const char* a : {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}) csr.push_back(a);
    openssl(d, csr);
    test::writeFile(d + "/good.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    test::writeFile(d + "/wrong.ext", "subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth\n");
    // The same request is signed twice, with different extension files. The two certificates
    // therefore share authority and key and differ in the names they are valid for.
    for (const char* name : {"good", "wrong"})
      openssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", std::string(name) + ".pem", "-days", "825", "-extfile", std::string(name) + ".ext"});
    return TlsFiles{d + "/ca.pem", d + "/good.pem", d + "/wrong.pem", d + "/server.key"};
  }();
  return files;
}

// The returned pointer owns the certificate. The tests keep it in a local declared before the
// server that uses it, so it is released after that server.
GObjectPtr<GTlsCertificate> certificate(const std::string& pem) {
  GError* err = nullptr;
  GTlsCertificate* c = g_tls_certificate_new_from_files(pem.c_str(), tlsFiles().serverKey.c_str(), &err);
  if (!c) ADD_FAILURE() << err->message;
  return GObjectPtr<GTlsCertificate>(c);
}

// ---------------------------------------------------------------------------------------------
// Helpers

HttpRequest request(std::string method, std::string path) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// Turns the result of runExpectingFailure() into a copy of the HttpError. A null pointer means
// there was no exception and gives an empty result; an exception of another type is reported here
// as a failure, also with an empty result.
std::optional<HttpError> httpErrorOf(std::exception_ptr ep) {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const HttpError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an HttpError: " << e.what();
  }
  return std::nullopt;
}

// Lets a failed comparison print the kind's name and not a number. The switch has no default, so a
// compiler can warn when a new kind is missing from it.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::BadResponse: return "BadResponse";
    case Kind::ConnectTimeout: return "ConnectTimeout";
    case Kind::ReceiveTimeout: return "ReceiveTimeout";
    case Kind::Connection: return "Connection";
    case Kind::Cancelled: return "Cancelled";
  }
  return "?";
}

// lstat() looks at the entry itself, so a symbolic link that points nowhere still counts as
// existing.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Content of any size that shows misplaced pieces: the letters run a, h, o, v, c and so on, and
// the term i / 251 shifts the sequence by one letter every 251 bytes. At i = 251 the sum is 1757 +
// 1 = 1758, whose remainder by 26 is 16, a "q" where an unshifted run would have "p".
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class HttpClientTest : public LoopTest {};

// ---------------------------------------------------------------------------------------------
// Requests

Task<void> addTokenAfterAWait(std::shared_ptr<std::string> token, HttpRequest* r) {
  // Makes the interceptor finish in a later turn of the loop. A client that did not wait for it
  // would send the request without the header. The request behind `r` must stay in place during
  // the wait.
  co_await sleepFor(5);
  r->headers["Authorization"] = "Bearer " + *token;
}

TEST_F(HttpClientTest, JoinsBaseUrlAndSendsDefaultAndInterceptedHeaders) {
  TestServer server([](SoupServerMessage* m, const std::string&) { reply(m, 200, "{}"); });
  // Shared with the interceptor and changed between requests, which shows that the header is
  // worked out anew for each request.
  auto token = std::make_shared<std::string>("first");
  // Base addresses with and without a closing slash, each joined with a path with and without a
  // leading one: four combinations that must all give exactly one slash.
  for (const char* base : {"/api/v1", "/api/v1/"}) {
    HttpOptions o;
    o.baseUrl = server.url() + base;
    o.defaultHeaders["Accept"] = "application/json";
    HttpClient client(o);
    client.addInterceptor([token](HttpRequest& r) { return addTokenAfterAWait(token, &r); });
    ASSERT_TRUE(run(client.send(request("GET", "/servers"))));
    *token = "second";
    ASSERT_TRUE(run(client.send(request("PATCH", "me/password"))));
    *token = "first";
  }
  ASSERT_EQ(server.seen().size(), 4u);
  // The requests come in pairs: the even entries are the GETs sent with "first", the odd ones the
  // PATCHes sent with "second".
  for (size_t i = 0; i < 4; i += 2) {
    EXPECT_EQ(server.seen()[i].path, "/api/v1/servers");
    EXPECT_EQ(server.seen()[i].headers.at("Authorization"), "Bearer first");
    EXPECT_EQ(server.seen()[i + 1].method, "PATCH");
    EXPECT_EQ(server.seen()[i + 1].path, "/api/v1/me/password");
    EXPECT_EQ(server.seen()[i + 1].headers.at("Authorization"), "Bearer second");
    EXPECT_EQ(server.seen()[i + 1].headers.at("Accept"), "application/json");
  }
}

TEST_F(HttpClientTest, AbsoluteAddressAsPathOfABaseUrlIsRefused) {
  TestServer server([](SoupServerMessage* m, const std::string&) { reply(m, 200, "{}"); });
  HttpOptions o;
  o.baseUrl = server.url() + "/api/v1";
  HttpClient client(o);
  auto err = httpErrorOf(runExpectingFailure(client.send(request("GET", server.url() + "/other"))));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), Kind::Connection);
  // Refused before anything is sent. Joining the two addresses or leaving the base would both be
  // wrong, so the client does neither.
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(HttpClientTest, JsonBodyKeepsKeyOrderAndReplyIsDecoded) {
  TestServer server([](SoupServerMessage* m, const std::string&) {
    reply(m, 201, R"({"zeta": 1, "alpha": [true, null], "mid": "текст"})");
  });
  HttpOptions o;
  o.baseUrl = server.url();
  HttpClient client(o);
  HttpRequest r = request("POST", "/connect");
  // The keys are added in an order that is not alphabetical, so a map that sorts them would put
  // "a" first and fail the comparison below.
  OrderedJson body;
  body["server_id"] = 7;
  body["platform"] = "linux";
  body["a"] = "last";
  r.body = body;
  auto response = run(client.send(r));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  // dump() writes no spaces, so this compares content and key order and not the server's own
  // spacing, which rawBody would keep.
  EXPECT_EQ(response->body.dump(), R"({"zeta":1,"alpha":[true,null],"mid":"текст"})");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].body, R"({"server_id":7,"platform":"linux","a":"last"})");
  EXPECT_EQ(server.seen()[0].headers.at("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, RepliesAreDecodedAndStatusOutside2xxIsBadResponse) {
  struct Case {
    unsigned status;
    std::string reply;
    bool success;
    std::string decoded;  // dump() of the decoded body
  };
  // The status alone decides between success and failure. A body that cannot be decoded gives null
  // and is no error by itself: 200 with "not json" succeeds, and 500 with HTML fails as
  // BadResponse because of the 500.
  const Case cases[] = {
      {200, "", true, "null"},
      {204, "", true, "null"},
      {200, "not json", true, "null"},
      {403, R"({"error":"Подписка истекла"})", false, R"({"error":"Подписка истекла"})"},
      {500, "<html>oops</html>", false, "null"},
      {404, "", false, "null"},
      {300, "[1]", false, "[1]"},  // a 3xx that is not followed is no success either
      // Nested far deeper than any reply: not decoded (its copy and dump would recurse once
      // per level, past the end of the stack), while ordinary nesting still is.
      {200, R"({"a": )" + std::string(100000, '[') + std::string(100000, ']') + R"(, "b": 1})", true, "null"},
      {200, std::string(32, '[') + std::string(32, ']'), true, std::string(32, '[') + std::string(32, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](SoupServerMessage* m, const std::string&) { reply(m, c.status, c.reply); });
    HttpOptions o;
    o.baseUrl = server.url();
    HttpClient client(o);
    if (c.success) {
      auto response = run(client.send(request("GET", "/x")));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, static_cast<int>(c.status));
      EXPECT_EQ(response->body.dump(), c.decoded);
      // The received text is kept as it came, even where the decoded body is null.
      EXPECT_EQ(response->rawBody, c.reply);
      continue;
    }
    auto err = httpErrorOf(runExpectingFailure(client.send(request("GET", "/x"))));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), Kind::BadResponse);
    ASSERT_TRUE(err->response());
    EXPECT_EQ(err->response()->status, static_cast<int>(c.status));
    EXPECT_EQ(err->response()->body.dump(), c.decoded);
    EXPECT_EQ(err->response()->rawBody, c.reply);
    // The message must name the status, since it may be all that a log or a screen shows.
    EXPECT_NE(std::string(err->what()).find(std::to_string(c.status)), std::string::npos) << err->what();
  }
}

TEST_F(HttpClientTest, RefusedPortIsAConnectionErrorThatSaysSo) {
  int port = closedPort();
  HttpOptions o;
  o.baseUrl = "http://127.0.0.1:" + std::to_string(port);
  o.connectTimeoutMs = 5000;
  HttpClient client(o);
  auto err = httpErrorOf(runExpectingFailure(client.send(request("GET", "/servers"))));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), Kind::Connection);
  // The whole text is compared because callers show it: host, port and the system's reason. No
  // response belongs to it, as nothing was received.
  EXPECT_STREQ(err->what(), ("Could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused").c_str());
  EXPECT_FALSE(err->response());
}

TEST_F(HttpClientTest, TruncatedReplyIsAConnectionError) {
  TruncatingServer server;
  HttpOptions o;
  o.baseUrl = "http://127.0.0.1:" + std::to_string(server.port());
  HttpClient client(o);
  auto err = httpErrorOf(runExpectingFailure(client.send(request("GET", "/x"))));
  ASSERT_TRUE(err);
  // The reply began with status 200, yet 10 bytes of 1000 are no answer. It must fail as a
  // connection error and not come back as a short body.
  EXPECT_EQ(err->kind(), Kind::Connection) << err->what();
}

// Short limits in the options; which limit fired is told by the kind, never by the clock.
TEST_F(HttpClientTest, ConnectTimeOutIsToldApartFromReceiveTimeOut) {
  // The three places where a request can hang: in the TCP handshake, in the TLS handshake, and
  // after the request was sent.
  enum class Peer { FullBacklog, StalledTls, PausedReply };
  struct Case {
    const char* name;
    Peer peer;
    // An empty limit is one that is not set in the options.
    std::optional<unsigned> connectMs;
    std::optional<unsigned> receiveMs;
    Kind expected;
  };
  // The kind follows the phase that hung, not the option that was set: in the third case only the
  // receive limit exists, but it expires during the TLS handshake and so counts as a connect
  // time-out. Limits of 300 ms keep the test short.
  const Case cases[] = {
      {"SYN dropped, connect limit only", Peer::FullBacklog, 300, std::nullopt, Kind::ConnectTimeout},
      {"TLS handshake stalls, connect limit shorter", Peer::StalledTls, 300, 5000, Kind::ConnectTimeout},
      {"TLS handshake stalls, receive limit only", Peer::StalledTls, std::nullopt, 300, Kind::ConnectTimeout},
      // The connect limit is shorter than the receive limit, so it must be off once connected.
      {"reply never comes", Peer::PausedReply, 300, 300, Kind::ReceiveTimeout},
  };
  // The reply is paused and never resumed, so the request reaches the server and its answer does
  // not come.
  TestServer paused([](SoupServerMessage* m, const std::string&) { soup_server_message_pause(m); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener silent(c.peer == Peer::FullBacklog);
    HttpOptions o;
    if (c.peer == Peer::PausedReply) o.baseUrl = paused.url();
    else o.baseUrl = std::string(c.peer == Peer::StalledTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(silent.port());
    o.connectTimeoutMs = c.connectMs;
    o.receiveTimeoutMs = c.receiveMs;
    HttpClient client(o);
    auto err = httpErrorOf(runExpectingFailure(client.send(request("GET", "/servers"))));
    ASSERT_TRUE(err);
    EXPECT_STREQ(kindName(err->kind()), kindName(c.expected)) << err->what();
    // The message names the address, so a reader can tell which server did not answer.
    EXPECT_NE(std::string(err->what()).find("127.0.0.1:"), std::string::npos) << err->what();
  }
}

TEST_F(HttpClientTest, CancelTokenEndsARequestInFlight) {
  // Copies of a token share their state: the copy passed to the coroutine below cancels the
  // request that was given this one.
  CancelToken cancel;
  // In flight: the server has the request and holds its answer. The token is cancelled then,
  // from the loop rather than inside the server's handler.
  auto cancelNext = [](CancelToken token) -> Task<void> {
    co_await sleepFor(0);
    token.cancel();
  };
  TestServer server([&](SoupServerMessage* m, const std::string&) {
    // Holds the answer back, so the request cannot finish before it is cancelled.
    soup_server_message_pause(m);
    spawn(cancelNext(cancel));
  });
  HttpOptions o;
  o.baseUrl = server.url();
  HttpClient client(o);
  auto err = httpErrorOf(runExpectingFailure(client.send(request("GET", "/x"), cancel)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), Kind::Cancelled);
  // A token cancelled before the call sends nothing.
  auto again = httpErrorOf(runExpectingFailure(client.send(request("GET", "/y"), cancel)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), Kind::Cancelled);
  // Still just the first request: "/y" ended as cancelled without reaching the server.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(HttpClientTest, EnvironmentProxyIsNotUsedForLoopback) {
  struct ProxyEnv {
    // The environment is changed before the client is made. A request sent to this proxy address
    // would not reach the test server, so the reply below proves a direct connection.
    ProxyEnv() {
      for (const char* n : {"http_proxy", "HTTP_PROXY", "all_proxy"}) g_setenv(n, "http://127.0.0.1:1", TRUE);
      // Removed so that no exception list from the surrounding environment can be the reason why
      // the proxy is not used.
      g_unsetenv("no_proxy");
      g_unsetenv("NO_PROXY");
    }
    ~ProxyEnv() {
      for (const char* n : {"http_proxy", "HTTP_PROXY", "all_proxy"}) g_unsetenv(n);
    }
  } env;
  TestServer server([](SoupServerMessage* m, const std::string&) { reply(m, 200, R"({"ok":true})"); });
  HttpOptions o;
  o.baseUrl = server.url();
  HttpClient client(o);
  auto response = run(client.send(request("GET", "/servers")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body.dump(), R"({"ok":true})");
}

// ---------------------------------------------------------------------------------------------
// TLS and redirects

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheGivenCa) {
  struct Case {
    const char* name;
    std::string serverPem;
    bool trustTestCa;
    const char* problem;  // nullptr: success
  };
  // Only one thing is wrong in each failing case: the good certificate without the test CA, then a
  // certificate from the trusted CA made out for elsewhere.invalid. The expected text tells the
  // two reasons apart.
  const Case cases[] = {
      {"trusted", tlsFiles().serverPem, true, nullptr},
      {"unknown CA", tlsFiles().serverPem, false, "unknown certificate authority"},
      {"wrong name", tlsFiles().wrongNamePem, true, "another host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = certificate(c.serverPem);
    TestServer server([](SoupServerMessage* m, const std::string&) { reply(m, 200, R"({"secure":true})"); },
                      cert.get());
    HttpOptions o;
    o.baseUrl = server.url() + "/api/v1";
    // Without this file the client does not know the test CA, and so refuses even the good
    // certificate.
    if (c.trustTestCa) o.caFile = tlsFiles().caPem;
    HttpClient client(o);
    if (!c.problem) {
      auto response = run(client.send(request("GET", "/servers")));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body.dump(), R"({"secure":true})");
      continue;
    }
    auto err = httpErrorOf(runExpectingFailure(client.send(request("GET", "/servers"))));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), Kind::Connection);
    EXPECT_NE(std::string(err->what()).find(c.problem), std::string::npos) << err->what();
    // The check belongs to the handshake, so no path, header or body may have reached a server
    // that failed it.
    EXPECT_TRUE(server.seen().empty());
  }
}

// Every screen makes its own client when it is built; one that has not sent anything yet must
// not have started libsoup's machinery (the first frame waits for whatever start-up does).
TEST(HttpClientStart, NoSessionIsMadeBeforeTheFirstRequest) {
  // The type's class exists once a session has been made in this process, and it stays. After that
  // the check below could say nothing about this client, so the test is skipped.
  if (g_type_class_peek(SOUP_TYPE_SESSION)) GTEST_SKIP() << "a session was made earlier in this process";
  HttpOptions o;
  o.baseUrl = "http://127.0.0.1:9/api/v1";
  o.connectTimeoutMs = 1000;
  HttpClient client(o);
  EXPECT_EQ(g_type_class_peek(SOUP_TYPE_SESSION), nullptr);
}

TEST_F(HttpClientTest, CaFileMustBeAnAbsolutePath) {
  // Both mistakes are reported by the constructor, not by the first request: a relative path,
  // whose meaning depends on the working directory, and an absolute path with no file behind it.
  HttpOptions o;
  o.caFile = "ca.pem";
  // Braces are needed here: HttpClient(o) as a statement would declare a new variable named o.
  EXPECT_THROW(HttpClient{o}, std::invalid_argument);
  o.caFile = "/nonexistent/ca.pem";
  EXPECT_THROW(HttpClient{o}, std::invalid_argument);
}

TEST_F(HttpClientTest, GetFollowsHttpsRedirectsButNeverToPlainHttp) {
  // The target of the forbidden redirect. It answers normally, so a client that followed would
  // succeed, and the request would be seen here.
  TestServer plain([](SoupServerMessage* m, const std::string&) { reply(m, 200, R"({"leaked":true})"); });
  auto cert = certificate(tlsFiles().serverPem);
  // Filled in after the server is made, because its port is not known earlier. The handler
  // captures it by reference and reads it when a request comes.
  std::string self;
  TestServer secure(
      [&](SoupServerMessage* m, const std::string& path) {
        if (path == "/to-https") soup_server_message_set_redirect(m, 302, (self + "/landing").c_str());
        else if (path == "/to-http") soup_server_message_set_redirect(m, 302, (plain.url() + "/landing").c_str());
        else reply(m, 200, R"({"landed":true})");
      },
      cert.get());
  self = secure.url();
  HttpOptions o;
  o.baseUrl = secure.url();
  o.caFile = tlsFiles().caPem;
  HttpClient client(o);

  auto followed = run(client.send(request("GET", "/to-https")));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body.dump(), R"({"landed":true})");

  auto err = httpErrorOf(runExpectingFailure(client.send(request("GET", "/to-http"))));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), Kind::Connection);
  // The text shows that the client refused the address by rule, and not that the connection to it
  // failed.
  EXPECT_NE(std::string(err->what()).find("non-https address refused"), std::string::npos) << err->what();
  EXPECT_TRUE(plain.seen().empty());
}

TEST_F(HttpClientTest, RedirectOfAChangingRequestComesBackAsBadResponse) {
  struct Case {
    const char* method;
    unsigned status;
  };
  // Covers methods other than GET with temporary and permanent redirects. The 307 would even ask
  // for the same method and body again, and it is not followed either.
  const Case cases[] = {{"DELETE", 302}, {"PATCH", 303}, {"POST", 301}, {"POST", 307}};
  // The landing server stays up for all the cases and must see no request from any of them.
  TestServer server([](SoupServerMessage* m, const std::string&) { reply(m, 200, "{}"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    TestServer redirecting([&c, &server](SoupServerMessage* m, const std::string&) {
      soup_server_message_set_redirect(m, c.status, (server.url() + "/landing").c_str());
    });
    HttpOptions o;
    o.baseUrl = redirecting.url();
    HttpClient client(o);
    HttpRequest r = request(c.method, "/connect");
    // DELETE goes without a body, the others with an empty JSON object.
    if (std::string(c.method) != "DELETE") r.body = OrderedJson::object();
    auto err = httpErrorOf(runExpectingFailure(client.send(r)));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), Kind::BadResponse);
    ASSERT_TRUE(err->response());
    // The caller gets the redirect's own status, so it can tell that the change was not carried
    // out.
    EXPECT_EQ(err->response()->status, static_cast<int>(c.status));
  }
  EXPECT_TRUE(server.seen().empty());
}

// ---------------------------------------------------------------------------------------------
// Downloads

class HttpDownloadTest : public LoopTest {
 protected:
  struct Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
  };
  // The callback shares ownership of the record, so it remains valid however long the client keeps
  // it.
  static std::function<void(uint64_t, uint64_t)> recorder(std::shared_ptr<Progress> p) {
    return [p](uint64_t received, uint64_t total) { p->calls.emplace_back(received, total); };
  }
  void SetUp() override {
    LoopTest::SetUp();
    // Made on the test's own context, as the update download makes it.
    HttpOptions o;
    // Ten minutes, far longer than the tests' own waits, so this limit does not decide how a
    // transfer ends.
    o.receiveTimeoutMs = 600000;
    _client = std::make_unique<HttpClient>(o);
  }
  void TearDown() override {
    // The client is destroyed before the base fixture takes down the loop it was made on.
    _client.reset();
    LoopTest::TearDown();
  }
  TempDir _dir;
  std::unique_ptr<HttpClient> _client;
};

// Sends the content in at most `pieces` chunks and without a total length. For 700 KB in 5 pieces
// the step is 716800 / 5 + 1 = 143361, which gives four full chunks and a last one of 143356
// bytes. The added 1 also keeps the step above zero.
void replyChunked(SoupServerMessage* m, const std::string& content, size_t pieces) {
  soup_server_message_set_status(m, 200, nullptr);
  soup_message_headers_set_encoding(soup_server_message_get_response_headers(m), SOUP_ENCODING_CHUNKED);
  SoupMessageBody* body = soup_server_message_get_response_body(m);
  size_t step = content.size() / pieces + 1;
  for (size_t at = 0; at < content.size(); at += step)
    soup_message_body_append(body, SOUP_MEMORY_COPY, content.data() + at, std::min(step, content.size() - at));
  soup_message_body_complete(body);
}

TEST_F(HttpDownloadTest, WithLengthReportsGrowingProgressUpToTheTotal) {
  // 3145745 bytes: too much for a single read, and the extra 17 make the last piece an uneven one.
  const std::string content = pattern(3 * 1024 * 1024 + 17);
  TestServer server([&](SoupServerMessage* m, const std::string&) { reply(m, 200, content, "application/octet-stream"); });
  auto progress = std::make_shared<Progress>();
  const std::string target = _dir / "pkg.deb";
  ASSERT_TRUE(run(_client->download(server.url() + "/app.deb", target, CancelToken(), recorder(progress))));

  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(test::readFile(target) == content);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_GE(progress->calls.size(), 2u);
  uint64_t last = 0;
  for (const auto& [received, total] : progress->calls) {
    // Each report must add something: no repeated value, and no call with zero bytes. The last one
    // reaches the total.
    EXPECT_GT(received, last);
    EXPECT_EQ(total, content.size());
    last = received;
  }
  EXPECT_EQ(last, content.size());
  // Asked without compression, so the bytes counted are the bytes announced.
  EXPECT_EQ(server.seen()[0].headers.count("Accept-Encoding"), 0u);
}

TEST_F(HttpDownloadTest, WithoutLengthWritesEverythingAndReportsNothing) {
  const std::string content = pattern(700 * 1024);
  TestServer server([&](SoupServerMessage* m, const std::string&) { replyChunked(m, content, 5); });
  auto progress = std::make_shared<Progress>();
  const std::string target = _dir / "pkg.rpm";
  ASSERT_TRUE(run(_client->download(server.url() + "/app.rpm", target, CancelToken(), recorder(progress))));
  EXPECT_TRUE(test::readFile(target) == content);
  // Without an announced length there is no total to report against, so the callback is not called
  // at all, although the file is complete.
  EXPECT_TRUE(progress->calls.empty());
}

TEST_F(HttpDownloadTest, CancelMidwayLeavesNoFile) {
  // Large enough that most of the content is still to come at the first progress report, so the
  // cancel really falls in the middle.
  const std::string content = pattern(4 * 1024 * 1024);
  TestServer server([&](SoupServerMessage* m, const std::string&) { reply(m, 200, content, "application/octet-stream"); });
  CancelToken cancel;
  auto calls = std::make_shared<int>(0);
  // Cancels from inside the client's own progress callback. The captured token shares its state
  // with the one given to download().
  auto cancelOnFirstProgress = [cancel, calls](uint64_t, uint64_t) {
    ++*calls;
    cancel.cancel();
  };
  const std::string target = _dir / "pkg.deb";
  auto err = httpErrorOf(
      runExpectingFailure(_client->download(server.url() + "/app.deb", target, cancel, cancelOnFirstProgress)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), Kind::Cancelled);
  // Exactly one report: after the cancel the transfer must stop without calling back again.
  EXPECT_EQ(*calls, 1);
  EXPECT_FALSE(exists(target));
}

TEST_F(HttpDownloadTest, FailedTransferLeavesNoFile) {
  TestServer missing([](SoupServerMessage* m, const std::string&) { reply(m, 404, R"({"error":"gone"})"); });
  TruncatingServer truncating;
  struct Case {
    const char* name;
    std::string url;
    Kind kind;
  };
  // Failures at three stages: a complete reply with an error status, a body that breaks off after
  // writing may have begun, and no connection at all. None may leave the target behind.
  const Case cases[] = {
      {"status 404", missing.url() + "/app.deb", Kind::BadResponse},
      {"body ends early", "http://127.0.0.1:" + std::to_string(truncating.port()) + "/app.deb", Kind::Connection},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort()) + "/app.deb", Kind::Connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = _dir / "pkg.deb";
    auto err = httpErrorOf(runExpectingFailure(_client->download(c.url, target, CancelToken(), nullptr)));
    ASSERT_TRUE(err);
    EXPECT_STREQ(kindName(err->kind()), kindName(c.kind)) << err->what();
    EXPECT_FALSE(exists(target));
    // The body of a 404 goes into the error, decoded, and not into the target file.
    if (c.kind == Kind::BadResponse) {
      ASSERT_TRUE(err->response());
      EXPECT_EQ(err->response()->status, 404);
      EXPECT_EQ(err->response()->body.dump(), R"({"error":"gone"})");
    }
  }
}

// The body announces 1000 bytes and stops after 10; the server then waits for more.
void replyAndStall(SoupServerMessage* m) {
  soup_server_message_set_status(m, 200, nullptr);
  // The announced length gives the client a total of 1000 for its progress reports. The body is
  // not marked complete, which keeps the exchange open after the 10 bytes.
  soup_message_headers_set_content_length(soup_server_message_get_response_headers(m), 1000);
  soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_COPY, "0123456789", 10);
}

// A screen closed while its request is under way destroys the waiting frame: nothing may resume
// it later, and a download dropped that way leaves no file behind.
TEST_F(HttpDownloadTest, DroppedTransfersLeaveNothingBehind) {
  TestServer server([](SoupServerMessage* m, const std::string&) { replyAndStall(m); });
  const std::string target = _dir / "pkg.deb";
  auto progress = std::make_shared<Progress>();
  // The test keeps the task and starts it by hand, so that it can destroy the waiting frame with
  // reset(), as a closed screen would.
  Task<void> download = _client->download(server.url() + "/app.deb", target, CancelToken(), recorder(progress));
  download.start();
  // The first report proves that the 10 bytes have arrived and that the download is now waiting
  // for the other 990.
  ASSERT_TRUE(waitUntil([&] { return !progress->calls.empty(); }, 5000));
  EXPECT_EQ(progress->calls.back(), std::make_pair(uint64_t{10}, uint64_t{1000}));
  // The file is written under its final name while the transfer runs, so removing it is the duty
  // of whoever ends the transfer.
  EXPECT_TRUE(exists(target));
  // Destroys the frame without a cancel or an error. The cleanup has to come from the destructors
  // of what the frame holds.
  download.reset();
  EXPECT_FALSE(exists(target));

  const unsigned connectLimitMs = 100;
  {
    HttpOptions o;
    o.baseUrl = server.url();
    o.connectTimeoutMs = connectLimitMs;
    HttpClient client(o);
    // Written as qm::request because the variable being declared already hides the helper of the
    // same name.
    Task<HttpResponse> request = client.send(qm::request("GET", "/servers"));
    request.start();
    // Two, because the download above was the first request this server saw. From here on the
    // client is waiting for the reply.
    ASSERT_TRUE(waitUntil([&] { return server.seen().size() == 2; }, 5000));
    request.reset();
  }
  // Past the connect limit, with the server still holding both exchanges open. A timer of the
  // same length started after the request's own comes due after it and runs after it, however
  // slow the machine: when it has run, a limit the dropped request left behind has fired too.
  ASSERT_TRUE(run([](unsigned ms) -> Task<void> { co_await sleepFor(ms); }(connectLimitMs)));
  EXPECT_FALSE(exists(target));
}

TEST_F(HttpDownloadTest, ExistingTargetIsNeitherOpenedNorFollowed) {
  TestServer server([](SoupServerMessage* m, const std::string&) { reply(m, 200, "new content", "application/octet-stream"); });
  const std::string elsewhere = _dir / "victim";
  test::writeFile(elsewhere, "victim content");
  const std::string file = _dir / "taken.deb";
  test::writeFile(file, "old content");
  // A link to an existing file. Opening it for writing would change the file it points to.
  const std::string link = _dir / "link.deb";
  ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
  // A link to nothing. A plain create through it would make the file "absent", which the end of
  // the test looks for.
  const std::string dangling = _dir / "dangling.deb";
  ASSERT_EQ(symlink((_dir / "absent").c_str(), dangling.c_str()), 0);

  for (const std::string& target : {file, link, dangling}) {
    SCOPED_TRACE(target);
    auto ep = runExpectingFailure(_client->download(server.url() + "/app.deb", target, CancelToken(), nullptr));
    if (!ep) continue;  // reported already
    // An occupied target is a file problem, so the type is FileError and not HttpError. Callers of
    // download() have to expect both.
    EXPECT_THROW(std::rethrow_exception(ep), FileError);
  }
  EXPECT_EQ(test::readFile(file), "old content");
  EXPECT_EQ(test::readFile(elsewhere), "victim content");
  // readlink() adds no terminating zero. The zeroed buffer and the size reduced by one make sure
  // the text ends.
  char buf[256] = {};
  ASSERT_GT(readlink(link.c_str(), buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), elsewhere);
  EXPECT_FALSE(exists(_dir / "absent"));
  // The target is checked before anything is requested, so an occupied name costs no transfer.
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace qm
