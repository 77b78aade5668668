/*
 * Runs the API service against a local control server process and checks both ends: what the
 * caller gets back and what request the server recorded. The fixture writes the server's data
 * file, points QUENMARROW_API_URL at the server and clears the stored values; a test may then
 * queue a scenario that replaces a normal reply. The in-memory token and the preferences store are
 * shared by the service objects of one process, so that state has to be reset before a test
 * starts. Failures are compared as short texts made by describe(). The last test needs no server
 * and checks only which address overrides are accepted.
 */
#include "core/services/api_service.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/build_settings.h"
#include "platform/async/spawn.h"
#include "platform/http/http_client.h"
#include "platform/preferences/preferences_store.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "tests/support/control_server_process.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/private_preferences.h"

namespace qm {
namespace {

using Texts = std::vector<std::string>;

// Has to stay equal to the token in kData: the Authorization header and the stored api_token are
// compared with it.
const char* kToken = "tok-3f9c2a1e";
// The same text as the config of server 1 in kData once its JSON escapes are decoded; the connect
// test compares the two whole.
const char* kConfig1 = "[Interface]\nPrivateKey = a2V5\nAddress = 10.66.0.2/32\n\n[Peer]\nAllowedIPs = 0.0.0.0/0\n";

const char* kData = R"({
  "users": [{"login": "demo", "password": "demo", "token": "tok-3f9c2a1e"}],
  "servers": [
    {"id": 1, "name": "NL-1", "city": "Амстердам", "country_code": "NL", "location": "Нидерланды",
     "ip": "203.0.113.10", "is_online": true},
    {"id": 2, "name": "DE-1", "is_online": false},
    {"id": -3, "name": "X", "city": null}
  ],
  "connect": {
    "1": {"config": "[Interface]\nPrivateKey = a2V5\nAddress = 10.66.0.2/32\n\n[Peer]\nAllowedIPs = 0.0.0.0/0\n",
          "bypass_cidrs": ["192.0.2.0/24", " 198.51.100.0/24"]}
  }
})";

// The value of a task that gives an optional: run() wraps it once more.
template <typename T>
std::optional<T> flat(std::optional<std::optional<T>> v) {
  // An empty outer and an empty inner optional both become nullopt, so a comparison with nullopt
  // cannot tell a missing result from a missing value.
  return v ? *v : std::nullopt;
}

// What a failed call threw, in a form a table can name.
std::string describe(std::exception_ptr failure) {
  // Rethrowing lets the handlers sort the failure by its type. The first handler that matches
  // wins, so the general std::exception one has to stay last.
  try {
    if (failure) std::rethrow_exception(failure);
    return "no failure";
  } catch (const MessageError& e) {
    return "message: " + e.text();
  } catch (const TypeError&) {
    return "type error";
  } catch (const HttpError& e) {
    // A failure without any response, such as a refused connection, reads "http 0".
    return "http " + std::to_string(e.response() ? e.response()->status : 0);
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// An HTTP server on 127.0.0.1, on the test's context, that holds the first request it gets
// without an answer until the test gives one.
class HeldAnswerServer {
 public:
  // If listening fails, the address stays empty; a test has to check apiUrl() before using it.
  HeldAnswerServer() : _server(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(_server, nullptr, &HeldAnswerServer::onRequest, this, nullptr);
    GError* err = nullptr;
    // Port 0 lets the system choose a free port, which is read back from the server's own URIs
    // below.
    if (!soup_server_listen_local(_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      ADD_FAILURE() << "listen: " << err->message;
      g_error_free(err);
      return;
    }
    GSList* uris = soup_server_get_uris(_server);
    const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
    // The caller owns both the list and the URIs in it, so the port is copied out before they are
    // freed.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    _apiUrl = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  }
  // The handler was registered with a bare pointer to this object, so the server is disconnected
  // before the object goes.
  ~HeldAnswerServer() {
    soup_server_disconnect(_server);
    g_object_unref(_server);
  }
  // A copy would release the same server twice, and the handler would still point at the first
  // object.
  HeldAnswerServer(const HeldAnswerServer&) = delete;
  HeldAnswerServer& operator=(const HeldAnswerServer&) = delete;

  const std::string& apiUrl() const { return _apiUrl; }
  bool holding() const { return _held != nullptr; }
  const std::string& request() const { return _request; }
  // Call it only while holding() is true, since the held message is used unchecked. The body is
  // copied by libsoup, so the caller may pass a temporary string. Unpausing lets the reply go out,
  // after which the message is no longer this object's to touch.
  void answer(const std::string& json) {
    soup_server_message_set_status(_held, 200, nullptr);
    soup_server_message_set_response(_held, "application/json", SOUP_MEMORY_COPY, json.data(), json.size());
    soup_server_message_unpause(_held);
    _held = nullptr;
  }

 private:
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<HeldAnswerServer*>(data);
    // The recorded request stays set after the answer, so a second request gets 500 both while the
    // first is held and afterwards.
    if (self->_held || !self->_request.empty()) {
      soup_server_message_set_status(msg, 500, nullptr);
      return;
    }
    self->_request = std::string(soup_server_message_get_method(msg)) + " " + path;
    // Without the pause, libsoup would send a reply as soon as this handler returns.
    soup_server_message_pause(msg);
    self->_held = msg;
  }

  SoupServer* _server;
  std::string _apiUrl;
  std::string _request;
  // Borrowed from libsoup, and set only from the arrival of the request until answer().
  SoupServerMessage* _held = nullptr;
};

class ApiServiceTest : public test::LoopTest {
 protected:
  void SetUp() override {
    test::LoopTest::SetUp();
    test::usePrivatePreferences();
    // The server process is given this file's path, so the file has to exist before the process
    // starts.
    test::writeFile(dir / "data.json", kData);
    test::ControlServerProcess::Options serverOptions;
    serverOptions.dataFile = dir / "data.json";
    server = std::make_unique<test::ControlServerProcess>(serverOptions);
    ASSERT_FALSE(server->apiUrl.empty());
    // Set anew for each test, which is why tests that point the variable elsewhere need not put it
    // back.
    setenv("QUENMARROW_API_URL", server->apiUrl.c_str(), 1);
    HttpOptions options;
    options.connectTimeoutMs = 5000;
    options.receiveTimeoutMs = 5000;
    // A client separate from the service under test, used to ask the server what it received.
    control = std::make_unique<HttpClient>(options);
    // The store and the in-memory token outlive a test when several run in one process.
    ASSERT_TRUE(run(ApiService().logout()));
    // Logout leaves these values in place, as the restart test shows, so they have to be removed
    // one by one. A test that stores under a further key should add it here.
    for (const char* key : {"cached_servers", "last_server_id", "wg_config_1", "wg_config_-3", "bypass_cidrs_1",
                            "bypass_cidrs_-3", "autostart_enabled"})
      ASSERT_TRUE(run(store().remove(key)));
  }
  void TearDown() override {
    control.reset();
    server.reset();
    test::LoopTest::TearDown();
  }

  static PreferencesStore& store() { return PreferencesStore::instance(); }

  // The API requests the server received, oldest first.
  OrderedJson received() {
    // The control path hangs off the server's origin, outside /api/v1. If the query brings no
    // response, the result is an empty array, which a test sees as no requests.
    HttpRequest request;
    request.method = "GET";
    request.path = server->origin + "/__control/requests";
    auto response = run(control->send(std::move(request)));
    return response ? response->body : OrderedJson::array();
  }
  // Gives a null JSON value when nothing was received. Each call asks the server again, so keep
  // the result when checking several fields of one request.
  OrderedJson lastRequest() {
    OrderedJson all = received();
    return all.empty() ? OrderedJson() : all.back();
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on without
  // a sign-in.
  void signIn(ApiService& api, bool remember) { ASSERT_TRUE(run(api.login("demo", "demo", remember))); }

  test::TempDir dir;
  std::unique_ptr<test::ControlServerProcess> server;
  std::unique_ptr<HttpClient> control;
};

// One object signs in and another sends the requests. The sign-in is not remembered, so the token
// can reach the second object only through memory, not through the store.
TEST_F(ApiServiceTest, EveryRequestCarriesTheTokenReadForIt) {
  ApiService loginScreen;
  ApiService homeScreen;

  EXPECT_EQ(describe(runExpectingFailure(homeScreen.getServers())), "http 401");
  OrderedJson anonymous = lastRequest();
  EXPECT_EQ(anonymous["headers"].value("accept", ""), "application/json");
  EXPECT_FALSE(anonymous["headers"].contains("authorization"));

  signIn(loginScreen, false);
  OrderedJson login = lastRequest();
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["path"], "/api/v1/auth/login");
  // The raw text is compared, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(login["raw_body"], R"({"login":"demo","password":"demo"})");
  // rfind with position 0 is a prefix test, so a charset after the media type is accepted.
  EXPECT_EQ(login["headers"].value("content-type", "").rfind("application/json", 0), 0u);

  // Signed in through one object, used by the other at its next request.
  auto servers = run(homeScreen.getServers());
  ASSERT_TRUE(servers);
  EXPECT_EQ(lastRequest()["headers"].value("authorization", ""), std::string("Bearer ") + kToken);

  ASSERT_TRUE(run(loginScreen.logout()));
  EXPECT_EQ(describe(runExpectingFailure(homeScreen.getServers())), "http 401");
  EXPECT_FALSE(lastRequest()["headers"].contains("authorization"));
}

TEST_F(ApiServiceTest, GetServersKeepsReplyOrderAndRejectsWrongShapes) {
  ApiService api;
  signIn(api, false);
  auto servers = run(api.getServers());
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 3u);
  EXPECT_EQ((*servers)[0].displayName(), "Нидерланды, 203.0.113.10, NL-1");
  EXPECT_EQ((*servers)[1].id(), 2);
  EXPECT_FALSE((*servers)[1].isOnline());
  EXPECT_EQ((*servers)[2].id(), -3);
  EXPECT_EQ(lastRequest()["path"], "/api/v1/servers");

  // An object in place of the array, an id that is a string, and an element that is no object.
  for (const char* body : {R"({"servers": []})", R"([{"id": "1", "name": "a"}])", R"([1])"}) {
    server->scenario(std::string(R"({"method": "GET", "path": "/servers", "status": 200, "times": 1, "body": )") +
                     body + "}");
    EXPECT_EQ(describe(runExpectingFailure(api.getServers())), "type error") << body;
  }
}

TEST_F(ApiServiceTest, ConnectSendsServerAndPlatformAndReadsConfigAndBypassList) {
  ApiService api;
  signIn(api, false);
  auto issued = run(api.connect(1));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->config, kConfig1);
  // The second entry keeps its leading space: the list is handed on as the server sent it.
  EXPECT_EQ(issued->bypassCidrs, (Texts{"192.0.2.0/24", " 198.51.100.0/24"}));
  OrderedJson request = lastRequest();
  EXPECT_EQ(request["path"], "/api/v1/connect");
  EXPECT_EQ(request["raw_body"], R"({"server_id":1,"platform":"linux"})");

  // Anything but an array is no bypass list at all.
  for (const char* extra : {"", R"(, "bypass_cidrs": null)", R"(, "bypass_cidrs": {"a": "1.0.0.0/8"})",
                            R"(, "bypass_cidrs": "1.0.0.0/8")"}) {
    // The extra text lands inside the body object after "config", and the final "}}" closes the
    // body and the scenario. With an empty extra the body is {"config": "c"}.
    server->scenario(
        std::string(R"({"method": "POST", "path": "/connect", "status": 200, "times": 1, "body": {"config": "c")") +
        extra + "}}");
    auto result = run(api.connect(1));
    ASSERT_TRUE(result) << extra;
    EXPECT_EQ(result->config, "c");
    EXPECT_TRUE(result->bypassCidrs.empty()) << extra;
  }
}

// The scenario is a fragment of JSON members without the outer braces; the outcome is in the form
// describe() gives.
struct ConnectFailureCase {
  const char* scenario;
  const char* outcome;
};

TEST_F(ApiServiceTest, ConnectFailuresBecomeMessagesAndWrongShapesTypeErrors) {
  // On an error status, a string under "error" becomes the message, even an empty one. A null or
  // missing "error", or a body that is no object, gives the default text, while a number or an
  // object there is a type error. With status 200, a config that is not a string or a bypass entry
  // that is not one is a type error as well. A connection closed without a reply counts as a
  // connection failure.
  const ConnectFailureCase cases[] = {
      {R"("status": 403, "body": {"error": "Подписка истекла"})", "message: Exception: Подписка истекла"},
      {R"("status": 404, "body": {"error": ""})", "message: Exception: "},
      {R"("status": 500, "body": {"error": null})", "message: Exception: Ошибка подключения"},
      {R"("status": 503, "body": {"message": "x"})", "message: Exception: Ошибка подключения"},
      {R"("status": 502, "body": ["error"])", "message: Exception: Ошибка подключения"},
      {R"("status": 502, "raw": "<html>Bad gateway</html>", "content_type": "text/html")",
       "message: Exception: Ошибка подключения"},
      {R"("status": 403, "body": {"error": 5})", "type error"},
      {R"("status": 403, "body": {"error": {"text": "x"}})", "type error"},
      {R"("status": 200, "body": {"bypass_cidrs": []})", "type error"},
      {R"("status": 200, "body": {"config": null})", "type error"},
      {R"("status": 200, "body": {"config": 7})", "type error"},
      {R"("status": 200, "body": ["config"])", "type error"},
      {R"("status": 200, "body": {"config": "c", "bypass_cidrs": ["1.0.0.0/8", 5]})", "type error"},
      {R"("stall_seconds": 0, "then": "close")", "message: Exception: Ошибка подключения"},
  };
  ApiService api;
  signIn(api, false);
  for (const auto& c : cases) {
    server->scenario(std::string(R"({"method": "POST", "path": "/connect", "times": 1, )") + c.scenario + "}");
    EXPECT_EQ(describe(runExpectingFailure(api.connect(1))), c.outcome) << c.scenario;
  }
}

TEST_F(ApiServiceTest, ConnectThatGetsNoReplyInTimeIsAConnectionFailure) {
  ApiServiceOptions options;
  options.receiveTimeoutMs = 300;
  ApiService api(options);
  signIn(api, false);
  server->scenario(R"({"method": "POST", "path": "/connect", "stall_seconds": 5, "times": 1})");
  // The limits are ordered on purpose: the service gives up after 300 ms, the test waits up to
  // 4000 ms and the server stalls for 5 s. A failure seen within the wait therefore comes from the
  // receive timeout and not from a late reply.
  EXPECT_EQ(describe(runExpectingFailure(api.connect(1), 4000)), "message: Exception: Ошибка подключения");
}

TEST_F(ApiServiceTest, ConnectToAClosedPortIsAConnectionFailure) {
  // A port that was free a moment ago: nothing listens there.
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 again: the bind picks a free port, and the bound address tells which. The socket never
  // listens.
  GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
  ASSERT_TRUE(g_socket_bind(socket, any, FALSE, nullptr));
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  unsigned port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(loopback);
  // Dropping the last reference closes the socket, so a connection to the port is refused from
  // here on.
  g_object_unref(socket);

  setenv("QUENMARROW_API_URL", ("http://127.0.0.1:" + std::to_string(port) + "/api/v1").c_str(), 1);
  ApiService api;
  EXPECT_EQ(describe(runExpectingFailure(api.connect(1))), "message: Exception: Ошибка подключения");
  // The other operations hand the HTTP failure on as it is.
  EXPECT_EQ(describe(runExpectingFailure(api.getServers())), "http 0");
}

TEST_F(ApiServiceTest, LoginSavesNothingUnlessTheReplyCarriesAToken) {
  ApiService api;
  // A null token, a missing one, a number, and a body that is no object.
  for (const char* body : {R"({"token": null})", R"({})", R"({"token": 12})", R"(["tok"])"}) {
    // Both values are tried because a token can be kept in two places: isLoggedIn() below would
    // show a sign-in, and the direct read of the store would show a token written there.
    for (bool remember : {false, true}) {
      server->scenario(std::string(R"({"method": "POST", "path": "/auth/login", "status": 200, "times": 1, "body": )") +
                       body + "}");
      EXPECT_EQ(describe(runExpectingFailure(api.login("demo", "demo", remember))), "type error") << body;
      EXPECT_EQ(run(api.isLoggedIn()), false) << body;
      EXPECT_EQ(flat(run(store().getString("api_token"))), std::nullopt) << body;
    }
  }
  // A refusal is the HTTP failure itself, not a message error.
  EXPECT_EQ(describe(runExpectingFailure(api.login("demo", "wrong", true))), "http 401");
  EXPECT_EQ(run(api.isLoggedIn()), false);
}

TEST_F(ApiServiceTest, DisconnectAndPasswordChangeSendTheirRequests) {
  ApiService api;
  signIn(api, false);
  ASSERT_TRUE(run(api.disconnect()));
  OrderedJson disconnect = lastRequest();
  EXPECT_EQ(disconnect["method"], "DELETE");
  EXPECT_EQ(disconnect["path"], "/api/v1/connect");
  EXPECT_EQ(disconnect["raw_body"], "");

  ASSERT_TRUE(run(api.changePassword("demo", "nеw pass")));
  OrderedJson change = lastRequest();
  EXPECT_EQ(change["method"], "PATCH");
  EXPECT_EQ(change["path"], "/api/v1/me/password");
  EXPECT_EQ(change["raw_body"],
            R"({"current_password":"demo","password":"nеw pass","password_confirmation":"nеw pass"})");
  EXPECT_EQ(describe(runExpectingFailure(api.changePassword("demo", "x"))), "http 422");
}

TEST_F(ApiServiceTest, ARequestOutlivesItsServiceObject) {
  {
    // The sign-in goes to the control server before the address changes, because the held server
    // takes a single request and that one has to be the list.
    ApiService signer;
    signIn(signer, false);  // the token is the process's, whichever object asks
  }
  // A server that holds its answer until the test gives it: the request is known to be out
  // and waiting for the reply when the service object goes.
  HeldAnswerServer held;
  ASSERT_FALSE(held.apiUrl().empty());
  setenv("QUENMARROW_API_URL", held.apiUrl().c_str(), 1);
  auto api = std::make_unique<ApiService>();
  // -1 means still waiting, -2 means the call failed, and any other value is the number of
  // servers. It is shared so that the coroutine can still write to it after the test has given up
  // waiting.
  auto count = std::make_shared<int>(-1);
  // The task and the counter are parameters, not captures: parameters are moved into the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement.
  spawn([](Task<std::vector<Server>> fetch, std::shared_ptr<int> out) -> Task<void> {
    try {
      auto servers = co_await std::move(fetch);
      *out = static_cast<int>(servers.size());
    } catch (...) {
      *out = -2;
    }
  }(api->getServers(), count));
  ASSERT_TRUE(waitUntil([&] { return held.holding(); }, 5000));
  EXPECT_EQ(held.request(), "GET /api/v1/servers");
  api.reset();  // the screen went away while its request waits for the reply
  held.answer(OrderedJson::parse(kData)["servers"].dump());
  // A failure ends the wait too, with -2, and is then caught by the comparison with 3.
  EXPECT_TRUE(waitUntil([&] { return *count != -1; }, 5000));
  EXPECT_EQ(*count, 3);
}

TEST_F(ApiServiceTest, BypassListsComeBackAsStoredWithoutTrimming) {
  ApiService api;
  // Empty entries, outer spaces and a trailing empty entry are the cases that trimming or skipping
  // empties would change.
  const Texts cases[] = {{}, {"10.0.0.0/8"}, {" 10.0.0.0/8 ", "192.168.0.0/16"}, {"a", "", "b"}, {"a", ""}};
  for (const auto& list : cases) {
    ASSERT_TRUE(run(api.setBypassCidrs(-3, list)));
    EXPECT_EQ(run(api.getBypassCidrs(-3)), list);
  }
  // Reads what the last list of the loop left behind: "a" and "" joined by a comma. A list added
  // at the end of the cases changes this value.
  EXPECT_EQ(run(store().getString("bypass_cidrs_-3")), std::optional<std::string>("a,"));
  EXPECT_EQ(run(api.getBypassCidrs(1)), Texts{});
  ASSERT_TRUE(run(store().setString("bypass_cidrs_1", ",,")));
  // Two commas separate three empty entries.
  EXPECT_EQ(run(api.getBypassCidrs(1)), (Texts{"", "", ""}));
}

TEST_F(ApiServiceTest, CachedServersAreCompactJsonAndEmptyWhenAbsent) {
  ApiService api;
  // The fallback holds one server, so a call that gives no result yields size 1 and fails the
  // check instead of passing for an empty list.
  EXPECT_EQ(run(api.getCachedServers()).value_or(std::vector<Server>{Server(9, "x")}).size(), 0u);
  ASSERT_TRUE(run(store().setString("cached_servers", "[]")));
  EXPECT_EQ(run(api.getCachedServers()).value_or(std::vector<Server>{Server(9, "x")}).size(), 0u);

  std::vector<Server> list{Server(2, "DE-1", std::nullopt, "DE", std::nullopt, "::1", false), Server(-3, "Хельсинки")};
  ASSERT_TRUE(run(api.setCachedServers(list)));
  // Fields without a value are left out, not written as null, and the second server is online
  // because nothing said otherwise.
  EXPECT_EQ(
      run(store().getString("cached_servers")),
      std::optional<std::string>(
          R"([{"id":2,"name":"DE-1","country_code":"DE","ip":"::1","is_online":false},{"id":-3,"name":"Хельсинки","is_online":true}])"));
  auto back = run(api.getCachedServers());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].toJson(), list[0].toJson());
  EXPECT_EQ((*back)[1].toJson(), list[1].toJson());

  // Text that is not JSON at all ends in the same type error as JSON of the wrong shape.
  for (const char* bad : {"{}", "[1]", "not json"}) {
    ASSERT_TRUE(run(store().setString("cached_servers", bad)));
    EXPECT_EQ(describe(runExpectingFailure(api.getCachedServers())), "type error") << bad;
  }
}

TEST_F(ApiServiceTest, SimpleValuesUseTheirKeys) {
  ApiService api;
  EXPECT_EQ(flat(run(api.getLastServerId())), std::nullopt);
  EXPECT_EQ(flat(run(api.getWgConfig(-3))), std::nullopt);
  EXPECT_EQ(run(api.getAutostartEnabled()), false);

  ASSERT_TRUE(run(api.setLastServerId(-3)));
  ASSERT_TRUE(run(api.setWgConfig(-3, kConfig1)));
  ASSERT_TRUE(run(api.setAutostartEnabled(true)));
  // Reading through the store pins the key names and value types; the service's own getters would
  // also agree with each other on a wrong key.
  EXPECT_EQ(run(store().getInt("last_server_id")), std::optional<int64_t>(-3));
  EXPECT_EQ(run(store().getString("wg_config_-3")), std::optional<std::string>(kConfig1));
  EXPECT_EQ(run(store().getBool("autostart_enabled")), std::optional<bool>(true));
  EXPECT_EQ(run(api.getLastServerId()), std::optional<int64_t>(-3));
  EXPECT_EQ(run(api.getWgConfig(-3)), std::optional<std::string>(kConfig1));
  EXPECT_EQ(run(api.getAutostartEnabled()), true);

  // A stored token that is empty is no sign-in.
  ASSERT_TRUE(run(store().setString("api_token", "")));
  // The fixture's logout cleared the token in memory, so only the empty stored one could count
  // here.
  EXPECT_EQ(run(api.isLoggedIn()), false);
}

// Run in a child process by the test below: a fresh process with the same preferences.
class ApiServiceChild : public test::LoopTest {};
// The DISABLED_ prefix keeps this out of normal runs. The parent looks for the printed line, so
// its wording has to match there; a call without a result prints "no" as well.
TEST_F(ApiServiceChild, DISABLED_ReportsWhetherSignedIn) {
  auto signedIn = run(ApiService().isLoggedIn());
  std::printf("signed-in=%s\n", signedIn && *signedIn ? "yes" : "no");
}

TEST_F(ApiServiceTest, OnlyARememberedSignInSurvivesARestartAndLogoutKeepsTheRest) {
  auto signedInAfterRestart = [this]() -> std::string {
    // Starts this same test binary again, limited to the one disabled test.
    std::vector<std::string> argv = {executablePath(), "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=ApiServiceChild.DISABLED_ReportsWhetherSignedIn"};
    // Two different functions: qm::run starts the process, and the fixture's run() drives the loop
    // until its task ends, here for at most 30 s.
    auto child = run(qm::run(argv), 30000);
    if (!child) return "child did not run";
    for (const char* answer : {"yes", "no"})
      if (child->stdoutText.find(std::string("signed-in=") + answer) != std::string::npos) return answer;
    // The whole output is returned so that a failed comparison shows what the child printed.
    return "child said: " + child->stdoutText;
  };

  ApiService api;
  signIn(api, false);
  EXPECT_EQ(run(api.isLoggedIn()), true);
  // The sign-in is valid in this process, yet nothing was written to the store, which is all the
  // child shares with it.
  EXPECT_EQ(flat(run(store().getString("api_token"))), std::nullopt);
  EXPECT_EQ(signedInAfterRestart(), "no");

  signIn(api, true);
  ASSERT_TRUE(run(api.setCachedServers({Server(1, "NL-1")})));
  ASSERT_TRUE(run(api.setLastServerId(1)));
  ASSERT_TRUE(run(api.setWgConfig(1, kConfig1)));
  ASSERT_TRUE(run(api.setBypassCidrs(1, {"192.0.2.0/24"})));
  EXPECT_EQ(run(store().getString("api_token")), std::optional<std::string>(kToken));
  EXPECT_EQ(signedInAfterRestart(), "yes");

  ASSERT_TRUE(run(api.logout()));
  EXPECT_EQ(run(api.isLoggedIn()), false);
  EXPECT_EQ(signedInAfterRestart(), "no");
  // Logout removes the sign-in only: the server list, last server, config and bypass list are
  // still there.
  EXPECT_EQ(run(api.getCachedServers()).value_or(std::vector<Server>()).size(), 1u);
  EXPECT_EQ(run(api.getLastServerId()), std::optional<int64_t>(1));
  EXPECT_EQ(run(api.getWgConfig(1)), std::optional<std::string>(kConfig1));
  EXPECT_EQ(run(api.getBypassCidrs(1)), Texts{"192.0.2.0/24"});
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The development override of the control-server address: the token and the password travel
// there, so plain http is taken only when it stays on this machine.
TEST(ApiServiceBaseUrl, TheOverrideIsTakenOnlyWhereNothingTravelsInTheClear) {
  const char* saved = std::getenv("QUENMARROW_API_URL");
  // Copied because the setenv calls below may invalidate the pointer getenv returned; afterwards
  // that pointer is only tested for null.
  const std::string keep = saved ? saved : "";
  const std::string builtIn = build::kApiUrl;
  struct Case {
    const char* url;
    bool taken;
  };
  const Case cases[] = {
      {"https://api.example.org/api/v1", true},  {"HTTPS://api.example.org/api/v1", true},
      {"http://127.0.0.1:8080/api/v1", true},    {"http://127.9.8.7/api/v1", true},
      {"http://localhost:9000/api/v1", true},    {"http://[::1]:9000/api/v1", true},
      {"http://192.168.1.10/api/v1", false},     {"http://api.example.org/api/v1", false},
      {"http://127.0.0.1.example.org/api/v1", false}, {"ftp://127.0.0.1/api/v1", false},
      {"not a url", false},                      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    setenv("QUENMARROW_API_URL", c.url, 1);
    // baseUrl() sees the variable as it is at the call, so a single process can try the whole
    // table. A refused override gives the built-in address, not an error.
    EXPECT_EQ(ApiService::baseUrl(), c.taken ? std::string(c.url) : builtIn) << c.url;
  }
  // A variable that was unset has to be unset again: an empty value would not be the same
  // environment for tests that run later in this process.
  if (saved)
    setenv("QUENMARROW_API_URL", keep.c_str(), 1);
  else
    unsetenv("QUENMARROW_API_URL");
}

}  // namespace
}  // namespace qm
