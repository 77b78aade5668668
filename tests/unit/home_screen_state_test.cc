// The home screen's behaviour without a display: the real ApiService against the local
// control server, a VpnService on fake tunnel programs, a TCP probe target on 127.0.0.1.
#include "app/screens/home_screen_state.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/services/autostart_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/async/spawn.h"
#include "platform/http/http_client.h"
#include "platform/preferences/preferences_store.h"
#include "tests/support/control_server_process.h"
#include "tests/support/fake_facilities.h"
#include "tests/support/private_preferences.h"
#include "tests/support/vpn_service_fixture.h"

namespace qm {
namespace {

using app::HomeScreenDeps;
using app::HomeScreenState;
using app::UpdateOffer;

// Tests put this configuration in the store by hand. The failure tests search the tunnel's
// configuration for its PrivateKey line to prove that the stored text was used, so keep that line
// unlike anything the control server issues.
const char* kStoredConfig = "[Interface]\nPrivateKey = c3RvcmVk\nAddress = 10.9.0.2/32\n\n[Peer]\nAllowedIPs = 0.0.0.0/0\n";

// A TCP port on 127.0.0.1 that counts the connections made to it; closed() frees the port.
class ProbeTarget {
 public:
  // Binding to port 0 lets the kernel choose a free port, so parallel test processes do not
  // collide. The address passed in still says 0 afterwards; the chosen number is in `effective`,
  // which is why `port` is read from there.
  ProbeTarget() {
    _service = g_socket_service_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* effective = nullptr;
    g_socket_listener_add_address(G_SOCKET_LISTENER(_service), address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                  nullptr, &effective, nullptr);
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    g_object_unref(address);
    g_object_unref(loopback);
    // The handler gets a raw pointer to this object, so the object must stay at one address while
    // the service runs. The fixture holds it by unique_ptr.
    g_signal_connect(_service, "incoming",
                     G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer self) -> gboolean {
                       // The count rises when the main loop dispatches the signal, not when the
                       // client connects. A test that expects a number lets the loop run before it
                       // reads it.
                       ++static_cast<ProbeTarget*>(self)->connections;
                       // No reference to the connection is taken, so the service drops it once the
                       // handlers have returned. The probe needs no more than a completed TCP
                       // connection.
                       return FALSE;
                     }),
                     this);
    g_socket_service_start(_service);
  }
  ~ProbeTarget() { close(); }
  // May be called more than once: a test closes the port early, and the destructor then finds
  // _service null and returns. `port` keeps its number, so a screen already built with it goes on
  // to probe an address that refuses.
  void close() {
    if (!_service) return;
    g_socket_service_stop(_service);
    // Stopping the service merely ends the accepting. The listening socket must be closed too, or
    // the kernel would go on completing connections to it.
    g_socket_listener_close(G_SOCKET_LISTENER(_service));
    g_object_unref(_service);
    _service = nullptr;
  }
  uint16_t port = 0;
  int connections = 0;

 private:
  GSocketService* _service = nullptr;
};

// A ready reply for confirmSwitch, which has to return a task and not a plain bool.
Task<bool> answer(bool yes) { co_return yes; }

// Every test gets a logged-in ApiService talking to the control server, the base fixture's
// VpnService, a fake window and a probe target. The screen itself is not built here: a test calls
// make() or startAndLoad(), or fills in its own HomeScreenDeps, after it has prepared the store
// and the server's scenarios.
class HomeStateTest : public test::VpnServiceFixture {
 protected:
  // The order matters: private preferences come before the first use of
  // PreferencesStore::instance(), the base fixture comes before the probe target that accepts on
  // its context, and the server's address is in the environment before ApiService is built.
  void SetUp() override {
    test::usePrivatePreferences();
    test::VpnServiceFixture::SetUp();
    // A skip inside the base SetUp() returns from that function alone, so this one has to check
    // for it and stop by itself.
    if (IsSkipped()) return;
    // The store outlives a test when several run in one process: start each from nothing.
    for (const std::string& key : storedKeys()) ASSERT_TRUE(run(PreferencesStore::instance().remove(key)));
    probe = std::make_unique<ProbeTarget>();
    ASSERT_FALSE(server.apiUrl.empty());
    // The options filled in below name no address, so the environment carries it. The last
    // argument overwrites the value an earlier test in the same process left there.
    setenv("QUENMARROW_API_URL", server.apiUrl.c_str(), 1);
    HttpOptions options;
    options.connectTimeoutMs = 5000;
    options.receiveTimeoutMs = 5000;
    // This client has no base URL, which lets requestsTo() pass a whole address as the path; a
    // client with a base URL refuses that.
    control = std::make_unique<HttpClient>(options);
    ApiServiceOptions apiOptions;
    apiOptions.connectTimeoutMs = 5000;
    apiOptions.receiveTimeoutMs = 5000;
    api = std::make_shared<ApiService>(apiOptions);
    ASSERT_TRUE(run(api->login("demo", "demo", false)));
  }
  // The screen goes first, while the services, window and probe it was given still exist. Some
  // tests have already disposed it, so dispose() must bear a second call; the test that closes the
  // screen completely leaves `state` null.
  void TearDown() override {
    if (state) state->dispose();
    state.reset();
    probe.reset();
    test::VpnServiceFixture::TearDown();
  }

  // The store is cleared key by key, 3 + 20 * 2 = 43 keys in all. Ids 1 to 20 cover those used
  // here (1 to 4, 7, 10 and 11); a test that stores something under a higher id must raise the
  // limit, or its value reaches the next test.
  static std::vector<std::string> storedKeys() {
    std::vector<std::string> keys = {"api_token", "cached_servers", "last_server_id"};
    for (int id = 1; id <= 20; ++id)
      for (const char* prefix : {"wg_config_", "bypass_cidrs_"}) keys.push_back(prefix + std::to_string(id));
    return keys;
  }

  // Builds the screen without starting it, so a test can look at the initial state first. The
  // probe's port is copied into the dependencies here, so closing the target later makes the probe
  // fail.
  std::shared_ptr<HomeScreenState> make(bool autostart = false) {
    HomeScreenDeps deps;
    deps.api = api;
    deps.vpn = vpn;
    deps.autostart = std::make_shared<AutostartService>(tmp / "no_install_service", tmp.path());
    deps.window = &window;
    deps.probeHost = "127.0.0.1";
    deps.probePort = probe->port;
    deps.probeTimeoutMs = 3000;
    state = std::make_shared<HomeScreenState>(autostart, deps);
    state->onChanged = [this] { ++rebuilds; };
    return state;
  }

  // The API requests the control server received with this method and path.
  int requestsTo(const std::string& method, const std::string& path) {
    HttpRequest request;
    request.method = "GET";
    request.path = server.origin + "/__control/requests";
    auto response = run(control->send(std::move(request)));
    // The path is given without its prefix: requestsTo("POST", "/connect") counts the recorded
    // requests whose path is "/api/v1/connect".
    int n = 0;
    if (response)
      for (const auto& r : response->body)
        if (r.value("method", "") == method && r.value("path", "") == "/api/v1" + path) ++n;
    return n;
  }
  // Starts the screen and waits for its first load to end.
  void startAndLoad(bool autostart = false) {
    // A screen reports loading() from its construction on, so the wait below cannot end before the
    // load has begun.
    make(autostart)->start();
    ASSERT_TRUE(waitUntil([&] { return !state->loading(); }));
  }
  // Any recorded call of the helper counts, "down" as well as "up", so false means that the helper
  // was not run at all since the calls were last cleared.
  bool tunnelStarted() { return !fakes.callsOf("tunnel_helper").empty(); }

  test::ControlServerProcess server;
  std::unique_ptr<HttpClient> control;
  std::shared_ptr<ApiService> api;
  // The screen holds a plain pointer to this window. It is declared before `state`, so it is
  // destroyed after it.
  test::FakeWindow window;
  // Made once the test's context is the thread's default, where it then accepts.
  std::unique_ptr<ProbeTarget> probe;
  std::shared_ptr<HomeScreenState> state;
  int rebuilds = 0;
};

// Walks through the screen's life in order: loading with the button disabled before start(),
// registered with the window after it, a selection once the list is in, and no longer registered
// after dispose().
TEST_F(HomeStateTest, StartsLoadingThenSelectsTheFirstServerWithoutConnecting) {
  make();
  EXPECT_TRUE(state->loading());
  EXPECT_EQ(state->vpnState(), VpnState::disconnected);
  EXPECT_FALSE(state->powerEnabled());
  state->start();
  EXPECT_EQ(window.listeners, std::vector<WindowListener*>{state.get()});
  ASSERT_TRUE(waitUntil([&] { return !state->loading(); }));
  ASSERT_EQ(state->servers().size(), 4u);
  EXPECT_TRUE(state->cachedServers().empty());
  ASSERT_TRUE(state->selected());
  EXPECT_EQ(state->selected()->id(), 1);
  EXPECT_FALSE(state->offline());
  EXPECT_TRUE(state->powerEnabled());
  // Something that must not happen cannot be waited for, so the loop runs for a while and the
  // checks follow. A late autoconnect would show up in this time.
  spin(200);
  EXPECT_FALSE(tunnelStarted());
  EXPECT_EQ(window.minimized, 0);
  // The fetched list was stored for a later offline start.
  EXPECT_EQ(run(api->getCachedServers())->size(), 4u);
  state->dispose();
  EXPECT_TRUE(window.listeners.empty());
}

// One stored last id, or none when lastId is empty, and the id the first load must select.
struct SelectionCase {
  const char* name;
  std::optional<int64_t> lastId;
  int64_t expected;
};

// Reuses the whole fixture and adds the parameter, so each case starts with a cleared store and
// its own login.
class HomeSelectionTest : public HomeStateTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(HomeSelectionTest, FirstLoadSelectsTheStoredLastServerElseTheFirst) {
  if (GetParam().lastId) {
    ASSERT_TRUE(run(api->setLastServerId(*GetParam().lastId)));
  }
  startAndLoad();
  ASSERT_TRUE(state->selected());
  EXPECT_EQ(state->selected()->id(), GetParam().expected);
}

// The server lists ids 1 to 4. A stored 3 is therefore found and selected, while a stored 7
// matches nothing and the selection falls back to the first server, 1. The lambda puts the case's
// name in the test's name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HomeSelectionTest,
                         ::testing::Values(SelectionCase{"NoStoredId", std::nullopt, 1},
                                           SelectionCase{"StoredIdListed", 3, 3},
                                           SelectionCase{"StoredIdNotListed", 7, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stored id is 2 and not 1, so that a reload which simply took the first server would be
// noticed.
TEST_F(HomeStateTest, AReloadKeepsTheSelectedServerAndAnEmptyListKeepsTheOldSelection) {
  ASSERT_TRUE(run(api->setLastServerId(2)));
  startAndLoad();
  ASSERT_TRUE(run(state->_loadServers()));
  EXPECT_EQ(state->selected()->id(), 2);
  // Set after two ordinary loads, and with "times" 1, so just the next fetch is answered with an
  // empty list.
  server.scenario(R"({"method": "GET", "path": "/servers", "status": 200, "body": [], "times": 1})");
  ASSERT_TRUE(run(state->_loadServers()));
  EXPECT_TRUE(state->servers().empty());
  // A successful but empty reply clears servers() and leaves selected() alone, so the two can
  // disagree: the selected server need not be in the list.
  EXPECT_EQ(state->selected()->id(), 2);
}

TEST_F(HomeStateTest, AnEmptyListLeavesNothingSelectedAndThePowerButtonDisabled) {
  // The same empty reply as in the reload test, but on the first load, where there is no earlier
  // selection to keep.
  server.scenario(R"({"method": "GET", "path": "/servers", "status": 200, "body": [], "times": 1})");
  startAndLoad();
  EXPECT_TRUE(state->servers().empty());
  EXPECT_TRUE(state->cachedServers().empty());
  EXPECT_FALSE(state->selected());
  // Offline describes a fetch that failed. An empty list that arrived properly does not count as
  // one.
  EXPECT_FALSE(state->offline());
  EXPECT_FALSE(state->powerEnabled());
  // Connecting now has nothing to connect to.
  ASSERT_TRUE(run(state->_connect()));
  // _connect() reports through the state and the error text and does not throw, so run() succeeds
  // although nothing was connected.
  EXPECT_EQ(state->vpnState(), VpnState::error);
  EXPECT_EQ(state->error(), "Сервер не выбран");
}

// The scenario has no "times", so the server list keeps failing. Ids 10 and 11 are outside the
// server's own 1 to 4, so a selected 11 can come from the store alone.
TEST_F(HomeStateTest, FailedFetchShowsTheStoredListAndNeverConnectsEvenOnAutostart) {
  std::vector<Server> stored;
  stored.emplace_back(10, "Old-A");
  stored.emplace_back(11, "Old-B");
  ASSERT_TRUE(run(api->setCachedServers(stored)));
  ASSERT_TRUE(run(api->setLastServerId(11)));
  // With a configuration stored for the selected server, the fallback would have what it needs.
  // The missing tunnel therefore proves that autostart stops at a failed fetch, not that it found
  // nothing to use.
  ASSERT_TRUE(run(api->setWgConfig(11, kStoredConfig)));
  server.scenario(R"({"method": "GET", "path": "/servers", "status": 500, "body": {"error": "down"}})");
  startAndLoad(true);
  EXPECT_TRUE(state->servers().empty());
  ASSERT_EQ(state->cachedServers().size(), 2u);
  EXPECT_EQ(state->selected()->id(), 11);
  EXPECT_TRUE(state->offline());
  EXPECT_TRUE(state->powerEnabled());
  EXPECT_EQ(state->notice(),
            "Переключение между серверами сейчас недоступно. Выберите сервер и подключитесь к последнему доступному.");
  // Gives a wrongly started autoconnect time to reach the helper, the control server or the window
  // before the three checks.
  spin(300);
  EXPECT_FALSE(tunnelStarted());
  EXPECT_EQ(requestsTo("POST", "/connect"), 0);
  EXPECT_EQ(window.minimized, 0);
}

TEST_F(HomeStateTest, FailedFetchWithNothingStoredEndsTheLoadAndRetryRecovers) {
  // One failure alone: the first load meets it, and the _loadServers() call further down gets the
  // server's ordinary list of four.
  server.scenario(R"({"method": "GET", "path": "/servers", "status": 500, "body": {"error": "down"}, "times": 1})");
  startAndLoad();
  EXPECT_TRUE(state->servers().empty());
  EXPECT_FALSE(state->selected());
  // The notice invites the user to choose from the stored list, so without such a list there is
  // none, and the button stays disabled.
  EXPECT_FALSE(state->notice());
  EXPECT_FALSE(state->powerEnabled());
  ASSERT_TRUE(run(state->_loadServers()));
  EXPECT_EQ(state->servers().size(), 4u);
  EXPECT_TRUE(state->powerEnabled());
}

TEST_F(HomeStateTest, AutostartConnectsTheLastServerAndMinimisesOnceConnected) {
  ASSERT_TRUE(run(api->setLastServerId(2)));
  make(true)->start();
  // Waits for the minimising itself. A window minimised before the tunnel was up would hide a
  // failure from the user, which the next test checks from the other side.
  ASSERT_TRUE(waitUntil([&] { return window.minimized == 1; }));
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::connected; }));
  EXPECT_EQ(state->selected()->id(), 2);
  // Exactly one request: neither loading nor the status updates may start the autoconnect again.
  EXPECT_EQ(requestsTo("POST", "/connect"), 1);
}

TEST_F(HomeStateTest, AutostartWhoseTunnelFailsStaysOnScreen) {
  // The replaced helper fails with a line on stderr, and that line must reach the screen as its
  // error.
  fakes.script("tunnel_helper", "echo 'no awg-quick' >&2; exit 1");
  make(true)->start();
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::error; }));
  // The error is already shown here. The extra time would reveal a window that is minimised
  // afterwards in spite of it.
  spin(200);
  EXPECT_EQ(state->error(), "no awg-quick");
  EXPECT_EQ(window.minimized, 0);
}

TEST_F(HomeStateTest, ConnectStoresTheIssuedConfigurationAndFollowsTheStream) {
  startAndLoad();
  ASSERT_TRUE(run(state->_toggle()));
  // The connected state comes through the service's status stream, so it may reach the screen
  // later than the end of _toggle().
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::connected; }));
  EXPECT_FALSE(state->error());
  // There are two layers: the outer optional is empty when the call failed, the inner one when
  // nothing is stored. Both are checked before the test goes on.
  auto storedConfig = run(api->getWgConfig(1));
  ASSERT_TRUE(storedConfig && *storedConfig);
  EXPECT_NE(seenConfig().find("PrivateKey"), std::string::npos);
  EXPECT_FALSE(run(api->getBypassCidrs(1))->empty());
  // The probe belongs to the path after a failed connect request. A successful connect must not
  // touch it.
  EXPECT_EQ(probe->connections, 0);

  // Pressed again while connected: the tunnel goes down and the control server is told.
  ASSERT_TRUE(run(state->_toggle()));
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::disconnected; }));
  EXPECT_FALSE(interfaceExists("quenmarrow_vpn"));
  EXPECT_EQ(requestsTo("DELETE", "/connect"), 1);
}

// A connect request that fails: what the screen shows and whether the stored configuration
// is used, by the failure's text, the probe and what is stored.
struct FailureCase {
  const char* name;
  int status;
  const char* message;
  // Whether a configuration and a bypass list are stored for server 1 before the connect.
  bool stored;
  bool probeOpen;
  // Connections the target must have counted. It is 0 for a refusal, where no probe is made, and
  // also for a closed target, which cannot count the attempt; it is 1 where the probe gets
  // through.
  int probes;
  // Whether the helper must have run, which here means the fallback to the stored configuration.
  bool tunnel;
  const char* error;  // null: none
  const char* notice;
};

const char* kFallbackNotice = "Переключение между серверами сейчас недоступно, подключаем к последнему доступному серверу";

// Each case runs on a screen that has loaded its list normally and selected server 1. Only the
// connect request fails.
class HomeConnectFailureTest : public HomeStateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HomeConnectFailureTest, ShowsTheOutcome) {
  const FailureCase& c = GetParam();
  startAndLoad();
  // The tunnel's initial status reaches the screen from an idle source, which a busy loop may
  // hold back past the load; arriving after the connect, it would replace the outcome.
  ASSERT_TRUE(waitUntil([&] { return !statuses.empty(); }));
  if (c.stored) {
    ASSERT_TRUE(run(api->setWgConfig(1, kStoredConfig)));
    std::vector<std::string> bypass;
    bypass.push_back("192.0.2.0/24");
    ASSERT_TRUE(run(api->setBypassCidrs(1, bypass)));
  }
  // Closed after the load, when the screen already knows the port, so the later probe is refused.
  if (!c.probeOpen) probe->close();
  // Built as JSON and dumped, not written as text, so that each message is quoted and escaped
  // properly.
  nlohmann::json reply = {{"method", "POST"}, {"path", "/connect"}, {"status", c.status}, {"body", {{"error", c.message}}}};
  server.scenario(reply.dump());
  ASSERT_TRUE(run(state->_connect()));
  if (c.tunnel) {
    ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::connected; }));
  }
  // Lets the target count a connection it has not dispatched yet, and lets a tunnel that should
  // not start show itself.
  spin(100);
  EXPECT_EQ(probe->connections, c.probes);
  EXPECT_EQ(tunnelStarted(), c.tunnel);
  if (c.tunnel) {
    // The stored configuration and bypass list, not anything new.
    EXPECT_NE(seenConfig().find("PrivateKey = c3RvcmVk"), std::string::npos);
    EXPECT_NE(test::readFile(paths.postUpScript).find("route add 192.0.2.0/24 via 192.0.2.1"), std::string::npos);
  } else {
    EXPECT_EQ(state->vpnState(), VpnState::error);
  }
  // A null in the case means that no text may be shown: a fallback that worked leaves a notice but
  // no red line.
  EXPECT_EQ(state->error(), c.error ? std::optional<std::string>(c.error) : std::nullopt);
  EXPECT_EQ(state->notice(), c.notice ? std::optional<std::string>(c.notice) : std::nullopt);
}

// The reply's text decides, not its status: the 403 whose text says 401 is final and makes no
// probe. The capitals case needs lower-casing that handles Cyrillic. "boom" is unknown, so the
// target is probed once and the stored configuration used. With nothing stored the message blames
// the control server, because the probe got through; when the probe fails, even a stored
// configuration stays unused.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomeConnectFailureTest,
    ::testing::Values(
        FailureCase{"Refusal401IsFinal", 403, "Ошибка 401: токен", true, true, 0, false, "Exception: Ошибка 401: токен", nullptr},
        FailureCase{"SubscriptionInCapitals", 403, "ПОДПИСКА ИСТЕКЛА", true, true, 0, false, "Exception: ПОДПИСКА ИСТЕКЛА", nullptr},
        FailureCase{"UnknownFailureFallsBack", 500, "boom", true, true, 1, true, nullptr, kFallbackNotice},
        FailureCase{"NothingStored", 500, "boom", false, true, 1, false,
                    "Нет соединения с сервером управления. Проверьте интернет.", nullptr},
        FailureCase{"ProbeFails", 500, "boom", true, false, 0, false, "Нет соединения. Проверьте интернет.", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HomeKnownApiError, MatchesTheRefusalsOfTheControlServerInAnyCase) {
  // A part of the text is enough, as "code 401 here" shows, with or without the "Exception: "
  // prefix.
  for (const char* known : {"Exception: Подписка истекла", "Exception: НЕТ АКТИВНОЙ подписки", "Сервер недоступен",
                            "HTTP 422", "Unauthorized", "UNAUTHENTICATED", "code 401 here"})
    EXPECT_TRUE(HomeScreenState::_isKnownApiError(known)) << known;
  // The last one shares its first word with the known "Сервер недоступен", so matching on that
  // word alone would be too wide. The number 500 is no refusal, unlike 401 and 422.
  for (const char* other : {"Exception: boom", "", "Exception: 500", "Exception: Сервер не найден"})
    EXPECT_FALSE(HomeScreenState::_isKnownApiError(other)) << other;
}

// The screen reads the tunnel from the service, which goes through each of its states here
// (its helper held, failing, refusing); what the screen adds is the red line, which stays
// until the tunnel is up without a failure, and the amber warning of a silent server.
TEST_F(HomeStateTest, TheTunnelsStatesAreReadFromTheServiceWithTheRedLineAndTheWarning) {
  makeService({300, 100, 10});
  // Built after makeService(), because make() hands the fixture's current `vpn` to the screen.
  make()->start();
  ASSERT_TRUE(waitUntil([&] { return !state->loading(); }));
  // The state, the red line, and what a press does (as the power button is named).
  auto shows = [&](VpnState expected, std::optional<std::string> error) {
    // Connected and connecting both offer to disconnect; disconnected and error offer to connect.
    const std::string action =
        expected == VpnState::connected || expected == VpnState::connecting ? "Отключить" : "Подключить";
    // State, error and button name must agree at the same moment, so a passing intermediate status
    // does not satisfy the wait.
    return waitUntil(
        [&] { return state->vpnState() == expected && state->error() == error && state->look().powerAction == action; },
        5000);
  };
  helperScript("case \"$1\" in up) gate up; echo 'tunnel_helper: x' >&2; exit 1 ;; esac");
  hold("up");
  // Spawned and not run: the helper is held at its gate, so waiting for connect() here would never
  // get to the release below.
  spawn(vpn->connect(kStoredConfig, {}));
  EXPECT_TRUE(shows(VpnState::connecting, std::nullopt));
  // The helper must have been called before the gate opens, so that the connecting state is really
  // one with a helper at work.
  ASSERT_TRUE(waitForCall("tunnel_helper", "up"));
  release("up");
  // The helper wrote "tunnel_helper: x". The program's name in front is removed, and the screen
  // shows the rest.
  EXPECT_TRUE(shows(VpnState::error, "x"));
  std::filesystem::remove(fakes.dir() + "/gate.up");

  helperScript(test::kFakeHelper);
  // Nothing has been received on the interface, which is what the warning about a silent server
  // depends on. Raising the counter to 48 below is the first answer.
  receiveCounter(0);
  ASSERT_TRUE(test::VpnServiceFixture::connect(kStoredConfig, {}));
  EXPECT_TRUE(shows(VpnState::connected, std::nullopt));
  // The server never answers: the warning, still connected; the first answer takes it away.
  ASSERT_TRUE(waitUntil([&] { return state->look().warning.has_value(); }));
  EXPECT_EQ(state->look().warning, app::kServerSilentWarning);
  EXPECT_EQ(state->look().badge, "Подключено");
  receiveCounter(48);
  ASSERT_TRUE(waitUntil([&] { return !state->look().warning; }));

  // A disconnect that left the tunnel up: still connected, and the red line says why.
  fakes.script("pkexec", "[ \"$2\" = down ] && { echo 'Request dismissed' >&2; exit 126; }; exec \"$@\"");
  // Only the privileged "down" was refused; other calls still pass through to their program. The
  // exit code 126 is what pkexec returns when its dialog is dismissed. disconnect() must fail, not
  // pretend that the tunnel is gone.
  EXPECT_TRUE(runExpectingFailure(vpn->disconnect()));
  EXPECT_TRUE(shows(VpnState::connected, "Request dismissed"));

  fakes.script("pkexec", "exec \"$@\"");
  // "up" fails with another text than before, so the red line cannot be a leftover, while "down"
  // removes the interface with the real ip program.
  helperScript("case \"$1\" in up) echo 'tunnel_helper: y' >&2; exit 1 ;; down) \"$QM_REAL_IP\" link del quenmarrow_vpn ;; esac");
  // connect() ends normally although the helper failed: the failure arrives as a status, which the
  // next line waits for.
  ASSERT_TRUE(test::VpnServiceFixture::connect(kStoredConfig, {}));
  EXPECT_TRUE(shows(VpnState::error, "y"));
  // Disconnected: the error stays until connected.
  ASSERT_TRUE(run(vpn->disconnect()));
  EXPECT_TRUE(shows(VpnState::disconnected, "y"));
}

TEST_F(HomeStateTest, CancelledSwitchKeepsTunnelAndSelectionAndResetsThePicker) {
  startAndLoad();
  ASSERT_TRUE(run(state->_connect()));
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::connected; }));
  // A copy, so the picks below do not depend on what the screen does to its own list.
  const auto servers = state->servers();
  std::vector<std::string> asked;
  state->confirmSwitch = [&asked](Server s) {
    asked.push_back(s.displayName());
    return answer(false);
  };
  // Forgets the calls of the first connect. What is recorded from here on belongs to the picks.
  fakes.clearCalls();
  // The selected server itself and no server at all ask nothing.
  ASSERT_TRUE(run(state->_onServerPicked(servers[0])));
  ASSERT_TRUE(run(state->_onServerPicked(std::nullopt)));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(state->pickerGeneration(), 0);

  ASSERT_TRUE(run(state->_onServerPicked(servers[1])));
  EXPECT_EQ(asked, std::vector<std::string>{servers[1].displayName()});
  // The picker has already moved to the refused server on the display. The new generation tells it
  // to start again from the selection, which is still server 1.
  EXPECT_EQ(state->pickerGeneration(), 1);
  EXPECT_EQ(state->selected()->id(), 1);
  spin(100);
  // No fake program at all may have been called, not merely no helper: a refused switch leaves the
  // tunnel untouched.
  EXPECT_TRUE(fakes.calls().empty());
  EXPECT_EQ(state->vpnState(), VpnState::connected);

  // Confirmed: down, select, up with the new server's configuration.
  state->confirmSwitch = [](Server) { return answer(true); };
  ASSERT_TRUE(run(state->_onServerPicked(servers[2])));
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::connected; }));
  EXPECT_EQ(state->selected()->id(), 3);
  // The calls were cleared before the picks and the refused pick made none, so the first recorded
  // call is the switch's. The old tunnel must go down before the new one comes up.
  EXPECT_EQ(fakes.callsOf("tunnel_helper").front().at(1), "down");
  EXPECT_EQ(fakes.callsOf("tunnel_helper").back().at(1), "up");
  EXPECT_EQ(run(api->getLastServerId())->value_or(0), 3);
}

TEST_F(HomeStateTest, PickingWhileDisconnectedSelectsWithoutAskingOrConnecting) {
  startAndLoad();
  bool asked = false;
  state->confirmSwitch = [&asked](Server) {
    asked = true;
    return answer(true);
  };
  // Index 3 is the server with id 4. Without a tunnel there is nothing to interrupt, so no
  // question is asked.
  ASSERT_TRUE(run(state->_onServerPicked(state->servers()[3])));
  EXPECT_FALSE(asked);
  EXPECT_EQ(state->selected()->id(), 4);
  spin(100);
  EXPECT_FALSE(tunnelStarted());
  // The pick is stored at once, without a connect, so the next start selects it. 0 is no server's
  // id and stands for nothing stored.
  EXPECT_EQ(run(api->getLastServerId())->value_or(0), 4);
}

// Tells a test when a spawned task has ended. `done` is a plain pointer to the test's local
// variable, so the test waits for it before it returns.
Task<void> markWhenDone(Task<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

TEST_F(HomeStateTest, ScreenGoneDuringConnectChangesNothing) {
  startAndLoad();
  // The reply is held back for one second, which leaves time to close the screen between the
  // request and its answer.
  server.scenario(R"({"method": "POST", "path": "/connect", "status": 200, "stall_seconds": 1,
               "body": {"config": "[Interface]\nPrivateKey = bGF0ZQ==\n", "bypass_cidrs": []}})");
  bool done = false;
  spawn(markWhenDone(state->_connect(), &done));
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::connecting; }));
  state->dispose();
  // Published straight to the service's stream: a disposed screen must no longer follow it, or its
  // state would turn to error here.
  vpn->statusStream().publish({VpnState::error, "late"});
  // The test's own spawned task drives _connect(), so it goes on to its end after dispose(). The
  // checks need that end, since this is when a late answer could still store a configuration or
  // start a tunnel.
  ASSERT_TRUE(waitUntil([&] { return done; }, 5000));
  spin(200);
  // The state stays as it was when the screen was closed.
  EXPECT_EQ(state->vpnState(), VpnState::connecting);
  EXPECT_FALSE(state->error());
  EXPECT_FALSE(tunnelStarted());
  EXPECT_FALSE(run(api->getWgConfig(1)).value_or(std::nullopt));
  EXPECT_EQ(probe->connections, 0);
}

// The user pressed again while the control server was still answering the connect: the
// tunnel never comes up behind their back.
TEST_F(HomeStateTest, APressWhileTheControlServerAnswersCancelsTheConnect) {
  startAndLoad();
  server.scenario(R"({"method": "POST", "path": "/connect", "status": 200, "stall_seconds": 1,
               "body": {"config": "[Interface]\nPrivateKey = bGF0ZQ==\n", "bypass_cidrs": []}})");
  bool done = false;
  // The first press has to stay under way while the second is made, so it is spawned.
  spawn(markWhenDone(state->_toggle(), &done));
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::connecting; }));
  ASSERT_TRUE(run(state->_toggle()));  // connecting: the press disconnects
  // The first press ends after the held reply has arrived. Checking earlier would miss a tunnel
  // brought up by that reply.
  ASSERT_TRUE(waitUntil([&] { return done; }, 5000));
  published();
  EXPECT_FALSE(tunnelStarted());
  EXPECT_FALSE(interfaceExists("quenmarrow_vpn"));
  EXPECT_EQ(state->vpnState(), VpnState::disconnected);
}

TEST_F(HomeStateTest, LogoutTakesTheTunnelDownForgetsTheTokenAndLeavesTheScreen) {
  startAndLoad();
  ASSERT_TRUE(run(state->_connect()));
  ASSERT_TRUE(waitUntil([&] { return state->vpnState() == VpnState::connected; }));
  int left = 0;
  state->onLoggedOut = [&left] { ++left; };
  ASSERT_TRUE(run(state->_logout()));
  EXPECT_EQ(left, 1);
  EXPECT_FALSE(interfaceExists("quenmarrow_vpn"));
  EXPECT_EQ(requestsTo("DELETE", "/connect"), 1);
  // Compared with an optional holding false, so that a failed call, which gives an empty optional,
  // is not taken for a logged-out user.
  EXPECT_EQ(run(api->isLoggedIn()), std::optional<bool>(false));
}

// Stands in for the update dialog: counts its opening at once and stays open for the given time.
Task<void> showFor(int* shown, unsigned ms) {
  ++*shown;
  co_await sleepFor(ms);
}
// Stands in for the update check: counts the check when it starts and answers with an offer after
// the wait, so several checks can be under way together.
Task<std::optional<UpdateOffer>> offerAfter(int* checks, int* shown, unsigned ms) {
  ++*checks;
  co_await sleepFor(ms);
  UpdateOffer offer;
  offer.showDialog = [shown] { return showFor(shown, 300); };
  co_return offer;
}

TEST_F(HomeStateTest, FocusStartsAnUpdateCheckAndTheScreenOffersAnUpdateOnce) {
  int checks = 0, shown = 0;
  HomeScreenDeps deps;
  deps.api = api;
  deps.vpn = vpn;
  deps.window = &window;
  deps.checkForUpdate = [&checks, &shown] { return offerAfter(&checks, &shown, 50); };
  state = std::make_shared<HomeScreenState>(false, deps);
  state->start();
  // start() made the first check, and each focus event adds one before any answer is in. That
  // gives checks == 3, with three offers arriving about 50 ms later.
  window.listeners.front()->onWindowFocus();
  window.listeners.front()->onWindowFocus();
  ASSERT_TRUE(waitUntil([&] { return checks == 3 && state->updateDialogShown(); }));
  // The dialog stays open for 300 ms. Within this wait the other two offers have come in as well,
  // and neither may open a second dialog.
  spin(150);
  EXPECT_EQ(shown, 1);
  ASSERT_TRUE(waitUntil([&] { return !state->updateDialogShown(); }));
  EXPECT_TRUE(state->updateOffered());
  // Closing the dialog gives the window its focus back: that must not bring the offer back.
  window.listeners.front()->onWindowFocus();
  // Long enough for a fourth check and its answer, had the focus started one.
  spin(300);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(shown, 1);
}

// Counts the end of the frame that holds it.
struct FrameEnd {
  explicit FrameEnd(int* n) : ended(n) {}
  ~FrameEnd() { ++*ended; }
  // A copy would count the same frame's end twice.
  FrameEnd(const FrameEnd&) = delete;
  FrameEnd& operator=(const FrameEnd&) = delete;
  int* ended;
};

Task<std::optional<UpdateOffer>> offerWhenAnswered(const AsyncEvent* answer, int* ended, int* shown) {
  // A local of the coroutine, so the count rises both when the frame runs to its end and when it
  // is destroyed while waiting for the answer.
  FrameEnd end(ended);
  co_await *answer;
  UpdateOffer offer;
  offer.showDialog = [shown] { return showFor(shown, 0); };
  co_return offer;
}

// The screen's work ends with the screen: nothing of it keeps a closed screen alive, and an
// answer that comes afterwards resumes nothing.
TEST_F(HomeStateTest, ClosingTheScreenEndsItsWorkWhileTheAnswersAreStillOutstanding) {
  AsyncEvent answer;
  int ended = 0, shown = 0;
  HomeScreenDeps deps;
  deps.api = api;
  deps.vpn = vpn;
  deps.window = &window;
  deps.checkForUpdate = [&answer, &ended, &shown] { return offerWhenAnswered(&answer, &ended, &shown); };
  state = std::make_shared<HomeScreenState>(false, deps);
  state->start();
  ASSERT_EQ(ended, 0) << "the update check is waiting for its answer";
  std::weak_ptr<HomeScreenState> weak = state;
  state->dispose();
  // dispose() itself must destroy the waiting frame. The screen still exists at this point, since
  // the test holds a reference to it.
  EXPECT_EQ(ended, 1) << "the screen's update check outlived the screen";
  state.reset();
  EXPECT_TRUE(weak.expired()) << "a task of the closed screen still holds it";
  // The answer comes after its waiter was destroyed, so the event must no longer know that frame.
  // Resuming it would touch freed memory.
  answer.set();
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace qm
