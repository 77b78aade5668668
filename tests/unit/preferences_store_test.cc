#include <gio/gio.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/files/own_files.h"
#include "platform/preferences/json_preferences_store.h"
#include "platform/preferences/secret_vault.h"
#include "platform/process/process.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using SecretKeyRule = JsonPreferencesStore::SecretKeyRule;
using test::LoopTest;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : _name(name) {
    const char* old = g_getenv(name);
    if (old) _old = old;
    if (value)
      g_setenv(name, value, TRUE);
    else
      g_unsetenv(name);
  }
  ~EnvGuard() {
    if (_old)
      g_setenv(_name.c_str(), _old->c_str(), TRUE);
    else
      g_unsetenv(_name.c_str());
  }

 private:
  std::string _name;
  std::optional<std::string> _old;
};

std::vector<std::string> entriesOf(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  return found;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads `key` into `out` (set once the read has ended), for reads that are expected to wait.
Task<void> readInto(JsonPreferencesStore* store, std::string key,
                    std::shared_ptr<std::optional<std::optional<std::string>>> out) {
  std::optional<std::string> value = co_await store->getString(std::move(key));
  out->emplace(std::move(value));
}

Task<void> countedWrite(JsonPreferencesStore* store, std::string key, std::string value, std::shared_ptr<int> done) {
  co_await store->setString(std::move(key), std::move(value));
  ++*done;
}

class PreferencesStoreTest : public LoopTest {
 protected:
  std::string dir() const { return _home / "quenmarrow_vpn"; }
  std::string doc() const { return dir() + "/preferences.json"; }
  std::unique_ptr<JsonPreferencesStore> open(SecretKeyRule secretKeys = {}) {
    return std::make_unique<JsonPreferencesStore>(doc(), std::move(secretKeys));
  }
  nlohmann::ordered_json onDisk() { return nlohmann::ordered_json::parse(readFile(doc())); }

  std::optional<std::string> getString(PreferencesStore& s, const std::string& key) {
    auto r = run(s.getString(key));
    return r ? *r : std::nullopt;
  }
  std::optional<int64_t> getInt(PreferencesStore& s, const std::string& key) {
    auto r = run(s.getInt(key));
    return r ? *r : std::nullopt;
  }
  std::optional<bool> getBool(PreferencesStore& s, const std::string& key) {
    auto r = run(s.getBool(key));
    return r ? *r : std::nullopt;
  }

  TempDir _home;
};

TEST_F(PreferencesStoreTest, EachTypeRoundTripsThroughTheFileAndRemoveDeletes) {
  const std::string text = "[{\"id\":1,\"name\":\"Рига\"}]\n\"quoted\" \\ tab\t";
  {
    auto s = open();
    EXPECT_TRUE(run(s->setString("cached_servers", text)));
    EXPECT_TRUE(run(s->setString("bypass_cidrs_3", "")));
    EXPECT_TRUE(run(s->setInt("last_server_id", -7)));
    EXPECT_TRUE(run(s->setInt("big", INT64_MIN)));
    EXPECT_TRUE(run(s->setBool("autostart_enabled", true)));
    EXPECT_TRUE(run(s->setBool("off", false)));
    EXPECT_TRUE(run(s->setString("gone", "soon")));
    EXPECT_TRUE(run(s->remove("gone")));
    EXPECT_TRUE(run(s->remove("never_there")));
  }
  auto s = open();  // what a restart reads
  EXPECT_EQ(getString(*s, "cached_servers"), text);
  EXPECT_EQ(getString(*s, "bypass_cidrs_3"), "");
  EXPECT_EQ(getInt(*s, "last_server_id"), -7);
  EXPECT_EQ(getInt(*s, "big"), INT64_MIN);
  EXPECT_EQ(getBool(*s, "autostart_enabled"), true);
  EXPECT_EQ(getBool(*s, "off"), false);
  EXPECT_EQ(getString(*s, "gone"), std::nullopt);
  EXPECT_EQ(getString(*s, "missing"), std::nullopt);
  // A value read as another type is absent, not converted.
  EXPECT_EQ(getInt(*s, "cached_servers"), std::nullopt);
  EXPECT_EQ(getBool(*s, "last_server_id"), std::nullopt);
  EXPECT_EQ(getString(*s, "autostart_enabled"), std::nullopt);
  EXPECT_EQ(getInt(*s, "autostart_enabled"), std::nullopt);
  auto disk = onDisk();
  EXPECT_TRUE(disk.is_object());
  EXPECT_FALSE(disk.contains("gone"));
  EXPECT_EQ(disk["last_server_id"], -7);
}

TEST_F(PreferencesStoreTest, ValuesOfOtherShapesInTheFileReadAsAbsentAndSurviveWrites) {
  fs::create_directories(dir());
  writeFile(doc(), R"({"f": 1.5, "huge": 18446744073709551615, "n": null, "a": [1], "o": {"x": 1}, "t": "keep"})");
  auto s = open();
  EXPECT_EQ(getInt(*s, "f"), std::nullopt);
  EXPECT_EQ(getInt(*s, "huge"), std::nullopt);
  EXPECT_EQ(getString(*s, "n"), std::nullopt);
  EXPECT_EQ(getString(*s, "a"), std::nullopt);
  EXPECT_EQ(getString(*s, "o"), std::nullopt);
  EXPECT_TRUE(run(s->setInt("t", 2)));
  auto disk = onDisk();
  EXPECT_EQ(disk["f"], 1.5);
  EXPECT_EQ(disk["a"], nlohmann::ordered_json::array({1}));
  EXPECT_EQ(disk["t"], 2);
  // Keys keep their order; a new type replaces the old one.
  EXPECT_EQ(disk.begin().key(), "f");
  // A text that is not UTF-8 could never be written as JSON: refused at once.
  std::string bad = "\xff\xfe";
  EXPECT_NE(runExpectingFailure(s->setString("t", bad)), nullptr);
  EXPECT_EQ(getInt(*s, "t"), 2);
}

TEST_F(PreferencesStoreTest, WritesAreVisibleAtOnceAndOneTurnMakesOneDurableDiskWrite) {
  auto s = open();
  EXPECT_TRUE(run(s->setString("cached_servers", "[]")));
  ASSERT_EQ(s->diskWrites(), 1u);

  auto done = std::make_shared<int>(0);
  for (int i = 0; i < 1000; ++i)
    spawn(countedWrite(s.get(), "bypass_cidrs_" + std::to_string(i % 20), std::to_string(i), done));
  // Memory has every write; nothing has reached the disk, so no write has finished.
  EXPECT_EQ(getString(*s, "bypass_cidrs_19"), "999");
  EXPECT_EQ(getString(*s, "bypass_cidrs_0"), "980");
  EXPECT_EQ(*done, 0);
  EXPECT_EQ(s->diskWrites(), 1u);
  EXPECT_FALSE(onDisk().contains("bypass_cidrs_19"));

  ASSERT_TRUE(waitUntil([&] { return *done == 1000; }, 5000));
  EXPECT_EQ(s->diskWrites(), 2u);
  auto disk = onDisk();
  EXPECT_EQ(disk["bypass_cidrs_19"], "999");
  EXPECT_EQ(disk.size(), 21u);
  // A further write would have been set going from the loop; it has nothing left to run.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(s->diskWrites(), 2u);  // nothing more was scheduled
}

TEST_F(PreferencesStoreTest, AFailedDiskWriteReachesTheWaitersAndTheNextWriteRecovers) {
  auto s = open();
  EXPECT_TRUE(run(s->setInt("last_server_id", 1)));
  // The directory is replaced by a regular file: the next document cannot be written.
  fs::remove_all(dir());
  writeFile(dir(), "in the way");

  auto failure = runExpectingFailure(s->setInt("last_server_id", 2));
  ASSERT_NE(failure, nullptr);
  try {
    std::rethrow_exception(failure);
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("not a directory"), std::string::npos) << e.what();
  }
  EXPECT_EQ(getInt(*s, "last_server_id"), 2);  // memory keeps the value

  fs::remove(dir());
  EXPECT_TRUE(run(s->setBool("autostart_enabled", true)));
  EXPECT_EQ(onDisk()["last_server_id"], 2);
  EXPECT_EQ(modeOf(dir()), 0700u);
}

TEST_F(PreferencesStoreTest, DirectoryAndFileArePrivateWhateverTheUmask) {
  struct Case {
    mode_t umask;
    bool preexisting;  // a directory and document made by hand with loose modes
  };
  for (Case c : {Case{0, false}, Case{0277, false}, Case{022, true}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " preexisting " << c.preexisting);
    fs::remove_all(dir());
    if (c.preexisting) {
      fs::create_directories(dir());
      chmod(dir().c_str(), 0755);
      writeFile(doc(), "{}");
      chmod(doc().c_str(), 0644);
    }
    mode_t old = umask(c.umask);
    {
      auto s = open();
      EXPECT_TRUE(run(s->setString("cached_servers", "[]")));
    }
    umask(old);
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(doc()), 0600u);
    EXPECT_TRUE(entriesOf(dir(), "preferences.json.tmp").empty());
  }
}

TEST_F(PreferencesStoreTest, ADamagedFileIsMovedAsideAndTheStoreStartsEmpty) {
  for (std::string damaged : {std::string("{\"last_server_id\": 4"), std::string("[1, 2]"), std::string("\"text\""),
                              std::string("42"), std::string("")}) {
    SCOPED_TRACE("content: " + damaged);
    fs::remove_all(dir());
    fs::create_directories(dir());
    writeFile(doc(), damaged);
    auto s = open();
    EXPECT_EQ(getInt(*s, "last_server_id"), std::nullopt);
    auto aside = entriesOf(dir(), "preferences.json.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), damaged);  // never silently discarded
    EXPECT_TRUE(run(s->setInt("last_server_id", 5)));
    EXPECT_EQ(onDisk(), nlohmann::ordered_json::parse(R"({"last_server_id": 5})"));
    EXPECT_EQ(readFile(aside[0]), damaged);
  }
}

TEST_F(PreferencesStoreTest, DocumentPathFollowsXdgConfigHomeElseHomeConfig) {
  TempDir home;
  EnvGuard h("HOME", home.path().c_str());
  {
    EnvGuard x("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(JsonPreferencesStore::defaultDocumentPath(), home / ".config/quenmarrow_vpn/preferences.json");
  }
  for (const char* ignored : {"", "relative/dir"}) {
    EnvGuard x("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(JsonPreferencesStore::defaultDocumentPath(), home / ".config/quenmarrow_vpn/preferences.json");
  }
  {
    EnvGuard x("XDG_CONFIG_HOME", (_home.path() + "/").c_str());
    EXPECT_EQ(JsonPreferencesStore::defaultDocumentPath(), doc());
  }

  // The process-wide store opens that path at first use (no session bus: file only).
  EnvGuard x("XDG_CONFIG_HOME", _home.path().c_str());
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EnvGuard runtime("XDG_RUNTIME_DIR", nullptr);
  PreferencesStore& store = PreferencesStore::instance();
  EXPECT_EQ(&store, &PreferencesStore::instance());
  EXPECT_TRUE(run(store.setBool("autostart_enabled", true)));
  EXPECT_EQ(onDisk()["autostart_enabled"], true);
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(PreferencesStoreTest, ALinkAtTheDirectoryPathIsRefused) {
  for (bool beforeFirstUse : {true, false}) {
    SCOPED_TRACE(beforeFirstUse ? "planted before first use" : "planted after the store was read");
    TempDir elsewhere;
    fs::remove_all(dir());
    auto s = open();
    if (beforeFirstUse) {
      fs::create_directory_symlink(elsewhere.path(), dir());
      auto failure = runExpectingFailure(s->getString("api_token"));
      ASSERT_NE(failure, nullptr);
      try {
        std::rethrow_exception(failure);
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(getString(*s, "api_token"), std::nullopt);
      fs::create_directory_symlink(elsewhere.path(), dir());
    }
    EXPECT_NE(runExpectingFailure(s->setString("api_token", "t0k3n")), nullptr);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

// The child: writes as fast as it can, a growing counter and a text of changing length,
// each write awaited, until it is killed.
Task<void> churn(JsonPreferencesStore* s) {
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::optional<int64_t> start = co_await s->getInt("counter");
  int64_t n = start.value_or(0);
  for (;;) {
    ++n;
    std::string blob(1000 + rng() % 100000, static_cast<char>('a' + n % 26));
    spawn(s->setString("blob", std::move(blob)));
    co_await s->setInt("counter", n);
  }
}

TEST_F(PreferencesStoreTest, KilledMidWriteTheFileAlwaysParses) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  fs::create_directories(dir());
  writeFile(doc(), R"({"counter": 0})");
  int64_t last = 0;
  int killedMidWrite = 0;  // rounds that left a temporary file: the kill hit a write
  // Twelve rounds at least, and more until one kill has hit a write: how long a write takes
  // against the rest of the loop differs between builds (most of all under the sanitizers).
  for (int round = 0; round < 12 || (killedMidWrite == 0 && round < 120); ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      GMainContext* ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      auto* store = new JsonPreferencesStore(doc());
      Task<void> t = churn(store);
      t.start();
      for (;;) g_main_context_iteration(ctx, TRUE);
    }
    // Kill at a random moment once this child has written at least once, so every round
    // lands among real writes however slow the build or the disk. Each write is renamed into
    // place in the directory, which wakes this wait.
    const bool wrote = waitUntilInDir(dir(), [&] {
      auto seen = nlohmann::ordered_json::parse(readFile(doc()), nullptr, false);
      return seen.is_object() && seen["counter"].is_number_integer() && seen["counter"].get<int64_t>() > last;
    }, 10000);
    // Only where the kill lands: at a random moment, or in every other round as soon as a
    // write's temporary file is seen (if one is before that moment), to aim inside a write.
    const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 60);
    const bool aim = round % 2 == 1;
    while (std::chrono::steady_clock::now() < moment)
      if (aim && !entriesOf(dir(), "preferences.json.tmp-").empty()) break;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(wrote) << "round " << round << ": the writer wrote nothing";

    auto parsed = nlohmann::ordered_json::parse(readFile(doc()), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << "round " << round;
    ASSERT_TRUE(parsed["counter"].is_number_integer());
    int64_t counter = parsed["counter"].get<int64_t>();
    EXPECT_GT(counter, last) << "round " << round << " made no durable write, or lost one";
    last = counter;
    size_t temporaries = entriesOf(dir(), "preferences.json.tmp-").size();
    EXPECT_LE(temporaries, 1u);  // each start cleared the one its killed predecessor left
    if (temporaries > 0) ++killedMidWrite;
  }
  EXPECT_GE(killedMidWrite, 1) << "no kill landed inside a write: the test proved little";
  EXPECT_TRUE(entriesOf(dir(), "preferences.json.damaged-").empty());

  // The next start clears the temporary file a killed writer left.
  auto s = open();
  EXPECT_EQ(getInt(*s, "counter"), last);
  EXPECT_TRUE(entriesOf(dir(), "preferences.json.tmp-").empty());
}

// ----- the Secret Service -----

// The rule the application gives the process-wide store, so that these tests place exactly
// the keys the running program places.
const SecretKeyRule kProductSecrets = &ApiService::isSecretPreference;

constexpr const char* kKeyringPassword = "login password of the test";

// A blocking connection of the test's own to a bus, for arranging what the test needs.
class Connection {
 public:
  explicit Connection(const std::string& address) {
    GError* err = nullptr;
    _conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!_conn) {
      ADD_FAILURE() << "bus connection: " << err->message;
      g_error_free(err);
    }
  }
  ~Connection() {
    if (!_conn) return;
    g_dbus_connection_close_sync(_conn, nullptr, nullptr);
    g_object_unref(_conn);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  GDBusConnection* get() const { return _conn; }

  // A call to the Secret Service; its reply, or nullptr after a reported failure.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(_conn, "org.freedesktop.secrets", path, iface, method, params,
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
    if (reply) return reply;
    ADD_FAILURE() << method << ": " << err->message;
    g_error_free(err);
    return nullptr;
  }

 private:
  GDBusConnection* _conn = nullptr;
};

// Holds the name under which gnome-keyring asks the desktop to show its password prompt, and
// answers nothing it is asked (GDBus refuses each call as an unknown method), which the keyring
// takes as a prompt the user dismissed. Counts how often it was asked.
class DismissingPrompter {
 public:
  explicit DismissingPrompter(const std::string& address) : _bus(address) {
    _filter = g_dbus_connection_add_filter(_bus.get(), &DismissingPrompter::onMessage, &_asked, nullptr);
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        _bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    guint answer = 0;
    if (r) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    } else {
      g_error_free(err);
    }
    _owned = answer == 1;  // PRIMARY_OWNER
  }
  ~DismissingPrompter() { g_dbus_connection_remove_filter(_bus.get(), _filter); }
  bool owned() const { return _owned; }
  int asked() const { return _asked.load(); }

 private:
  // Runs on GDBus's own thread.
  static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      ++*static_cast<std::atomic<int>*>(data);
    return message;
  }

  std::atomic<int> _asked{0};  // outlives the connection, whose thread counts into it
  Connection _bus;
  guint _filter = 0;
  bool _owned = false;
};

// A session bus of the test's own (with the system's activatable services, a keyring
// among them), and optionally a real gnome-keyring owning the Secret Service on it.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    gchar* out = nullptr;
    gint status = 0;
    GError* err = nullptr;
    const gchar* argv[] = {"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1",
                           nullptr};
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &out, nullptr, &status, &err)) {
      _problem = std::string("dbus-daemon cannot start: ") + err->message;
      g_error_free(err);
      return;
    }
    std::string text = out;
    g_free(out);
    auto nl = text.find('\n');
    if (nl == std::string::npos) {
      _problem = "dbus-daemon printed no address";
      return;
    }
    _address = text.substr(0, nl);
    _daemonPid = static_cast<pid_t>(std::stol(text.substr(nl + 1)));
  }
  ~PrivateSessionBus() {
    if (_keyringPid > 0) {
      kill(_keyringPid, SIGTERM);
      waitpid(_keyringPid, nullptr, 0);
    }
    if (_daemonPid > 0) kill(_daemonPid, SIGTERM);
  }

  const std::string& problem() const { return _problem; }
  const std::string& address() const { return _address; }

  bool hasOwner(const char* name) {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        _address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!c) {
      g_error_free(err);
      return false;
    }
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned;
  }

  // Starts gnome-keyring-daemon with an unlocked login keyring kept under `home`.
  // Gives an empty text, or why it could not.
  std::string startKeyring(const std::string& home) {
    std::string data = home + "/data", runtime = home + "/run";
    fs::create_directories(data);
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "HOME", home.c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_DATA_HOME", data.c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", _address.c_str(), TRUE);
    const gchar* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
    gint in = -1;
    GError* err = nullptr;
    GPid pid = 0;
    gboolean ok = g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), env,
                                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                                    G_SPAWN_STDOUT_TO_DEV_NULL),
                                           nullptr, nullptr, &pid, &in, nullptr, nullptr, &err);
    g_strfreev(env);
    if (!ok) {
      std::string why = std::string("gnome-keyring-daemon cannot start: ") + err->message;
      g_error_free(err);
      return why;
    }
    _keyringPid = pid;
    (void)!write(in, kKeyringPassword, strlen(kKeyringPassword));
    close(in);
    return awaitKeyring();
  }

  // Waits until the keyring owns its name on the bus, ends, or 10 s passed, whichever comes
  // first: the bus tells of the name, a pidfd of the end. Runs a context of its own.
  std::string awaitKeyring() {
    struct Outcome {
      bool owned = false;
      bool timedOut = false;
    } outcome;
    bool ended = false;
    std::string problem;
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        _address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!c) {
      problem = std::string("cannot connect to the test's bus: ") + err->message;
      g_error_free(err);
    } else {
      const guint watch = g_bus_watch_name_on_connection(
          c, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<Outcome*>(p)->owned = true; },
          nullptr, &outcome, nullptr);
      test::ProcessEndWatch end(_keyringPid, ctx);
      GSource* deadline = g_timeout_source_new(10000);
      g_source_set_callback(
          deadline,
          [](gpointer p) -> gboolean {
            static_cast<Outcome*>(p)->timedOut = true;
            return G_SOURCE_REMOVE;
          },
          &outcome, nullptr);
      g_source_attach(deadline, ctx);
      while (!outcome.owned && !end.ended() && !outcome.timedOut) g_main_context_iteration(ctx, TRUE);
      ended = end.ended();
      g_source_destroy(deadline);
      g_source_unref(deadline);
      g_bus_unwatch_name(watch);
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    if (!problem.empty()) return problem;
    if (outcome.owned) return {};
    if (ended) {
      waitpid(_keyringPid, nullptr, 0);
      _keyringPid = 0;
      return "gnome-keyring-daemon ended before owning org.freedesktop.secrets";
    }
    return "gnome-keyring-daemon did not own org.freedesktop.secrets within 10 s";
  }

  void stopKeyring() {
    if (_keyringPid <= 0) return;
    kill(_keyringPid, SIGTERM);
    waitpid(_keyringPid, nullptr, 0);
    _keyringPid = 0;
  }

  // Locks the keyring's default collection, as an automatic login leaves the login keyring.
  void lockKeyring() {
    Connection c(_address);
    GVariant* alias = c.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                             g_variant_new("(s)", "default"));
    if (!alias) return;
    const gchar* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    const gchar* paths[] = {collection};
    if (GVariant* locked = c.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                  g_variant_new("(@ao)", g_variant_new_objv(paths, 1))))
      g_variant_unref(locked);
    g_variant_unref(alias);
  }

  // Unlocks it with the password, as the user does in the desktop's keyring manager; gnome-keyring
  // takes the password over D-Bus in a plain session, with no prompt.
  void unlockKeyring() {
    Connection c(_address);
    GVariant* opened = c.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    GVariant* alias = c.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                             g_variant_new("(s)", "default"));
    if (!alias) {
      g_variant_unref(opened);
      return;
    }
    const gchar* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword, strlen(kKeyringPassword), 1), "text/plain");
    if (GVariant* done = c.call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret)))
      g_variant_unref(done);
    g_variant_unref(alias);
    g_variant_unref(opened);
  }

 private:
  std::string _problem;
  std::string _address;
  pid_t _daemonPid = 0;
  pid_t _keyringPid = 0;
};

class PreferencesSecretServiceTest : public PreferencesStoreTest {
 protected:
  void SetUp() override {
    PreferencesStoreTest::SetUp();
    ASSERT_TRUE(_bus.problem().empty()) << _bus.problem();
    _busEnv = std::make_unique<EnvGuard>("DBUS_SESSION_BUS_ADDRESS", _bus.address().c_str());
  }
  void TearDown() override {
    PreferencesStoreTest::TearDown();
    // The process-wide session connection (libsecret's) must not end this process when the
    // test's bus goes away.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
    _busEnv.reset();
  }

  // The keyring's text for `key` as secret-tool sees it, or none.
  std::optional<std::string> inKeyring(const std::string& key) {
    std::vector<std::string> argv = {"secret-tool", "lookup", "xdg:schema", SecretVault::schemaName(), "key", key};
    EnvGuard quiet("G_MESSAGES_DEBUG", nullptr);  // GLib's debug lines would go to its output
    auto r = run(qm::run(argv));
    if (!r || r->exitCode != 0) return std::nullopt;
    return r->stdoutText;
  }

  PrivateSessionBus _bus;
  std::unique_ptr<EnvGuard> _busEnv;
};

TEST_F(PreferencesSecretServiceTest, SecretsLiveInTheKeyringAndEverythingElseInTheFile) {
  TempDir keyringHome;
  std::string problem = _bus.startKeyring(keyringHome.path());
  ASSERT_TRUE(problem.empty()) << problem;

  // Written before a keyring existed: in the file.
  fs::create_directories(dir());
  writeFile(doc(), R"({"api_token": "legacy-token-4f1", "wg_config_9": "[Interface]\nPrivateKey = LEGACY9"})");
  chmod(doc().c_str(), 0600);

  const std::string config = "[Interface]\nPrivateKey = c2VjcmV0LWtleS01\nAddress = 10.8.0.5/32\n";
  {
    auto s = open(kProductSecrets);
    EXPECT_EQ(getString(*s, "api_token"), "legacy-token-4f1");  // still read from the file
    EXPECT_TRUE(s->secretsInSecretService());
    EXPECT_TRUE(run(s->setString("wg_config_5", config)));
    EXPECT_TRUE(run(s->setString("bypass_cidrs_5", "10.0.0.0/8,192.168.0.0/16")));
    EXPECT_TRUE(run(s->setInt("last_server_id", 5)));
    EXPECT_EQ(getString(*s, "wg_config_5"), config);
  }
  EXPECT_EQ(inKeyring("wg_config_5"), config);
  // The next write moved the file's secrets into the keyring and out of the file.
  EXPECT_EQ(inKeyring("api_token"), "legacy-token-4f1");
  EXPECT_EQ(inKeyring("wg_config_9"), "[Interface]\nPrivateKey = LEGACY9");
  std::string raw = readFile(doc());
  for (const char* secret : {"api_token", "wg_config", "legacy-token", "LEGACY9", "c2VjcmV0LWtleS01"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " in " << raw;
  auto disk = onDisk();
  EXPECT_EQ(disk["bypass_cidrs_5"], "10.0.0.0/8,192.168.0.0/16");
  EXPECT_EQ(disk["last_server_id"], 5);
  EXPECT_EQ(inKeyring("last_server_id"), std::nullopt);

  {
    // A new process finds the secrets in the keyring; removal takes them from there.
    auto s = open(kProductSecrets);
    EXPECT_EQ(getString(*s, "wg_config_5"), config);
    EXPECT_TRUE(run(s->setString("api_token", "fresh-token-77")));
    EXPECT_EQ(inKeyring("api_token"), "fresh-token-77");
    EXPECT_TRUE(run(s->remove("api_token")));
    EXPECT_EQ(getString(*s, "api_token"), std::nullopt);
    EXPECT_EQ(inKeyring("api_token"), std::nullopt);
  }
  {
    auto s = open(kProductSecrets);
    EXPECT_EQ(getString(*s, "api_token"), std::nullopt);
    EXPECT_EQ(getString(*s, "wg_config_9"), "[Interface]\nPrivateKey = LEGACY9");

    // The keyring goes away: a secret written now is kept in the file rather than lost.
    _bus.stopKeyring();
    EXPECT_TRUE(run(s->setString("wg_config_7", "[Interface]\nPrivateKey = SEVEN")));
    EXPECT_EQ(getString(*s, "wg_config_7"), "[Interface]\nPrivateKey = SEVEN");
    EXPECT_EQ(onDisk()["wg_config_7"], "[Interface]\nPrivateKey = SEVEN");
  }
  EXPECT_FALSE(_bus.hasOwner("org.freedesktop.secrets")) << "a keyring was activated";
  EXPECT_EQ(modeOf(doc()), 0600u);
}

TEST_F(PreferencesSecretServiceTest, TheRuleTheStoreIsGivenAloneDecidesWhatGoesToTheKeyring) {
  TempDir keyringHome;
  std::string problem = _bus.startKeyring(keyringHome.path());
  ASSERT_TRUE(problem.empty()) << problem;
  struct Case {
    const char* name;
    SecretKeyRule rule;
    std::vector<std::string> toKeyring;
    std::vector<std::string> toFile;
  };
  const Case cases[] = {
      {"a rule naming another key", [](std::string_view key) { return key == "session_cookie"; },
       {"session_cookie"}, {"api_token", "wg_config_1"}},
      {"no rule", {}, {}, {"api_token", "wg_config_2", "session_cookie"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    fs::remove_all(dir());
    auto value = [&](const std::string& key) { return key + "-value-" + std::to_string(round); };
    {
      auto s = open(c.rule);
      for (const auto& keys : {c.toKeyring, c.toFile})
        for (const std::string& key : keys) EXPECT_TRUE(run(s->setString(key, value(key))));
      EXPECT_EQ(s->secretsInSecretService(), static_cast<bool>(c.rule));
    }
    auto disk = onDisk();
    for (const std::string& key : c.toKeyring) {
      EXPECT_EQ(inKeyring(key), value(key)) << key;
      EXPECT_FALSE(disk.contains(key)) << key;
    }
    for (const std::string& key : c.toFile) {
      EXPECT_NE(inKeyring(key), value(key)) << key;
      EXPECT_EQ(disk[key], value(key)) << key;
    }
    // A restart with the same rule finds every value where it was put.
    auto s = open(c.rule);
    for (const auto& keys : {c.toKeyring, c.toFile})
      for (const std::string& key : keys) EXPECT_EQ(getString(*s, key), value(key)) << key;
  }
}

TEST_F(PreferencesSecretServiceTest, TheProcessWideStoreUsesTheSecretKeysTheApplicationSetsBeforeFirstUse) {
  TempDir keyringHome;
  std::string problem = _bus.startKeyring(keyringHome.path());
  ASSERT_TRUE(problem.empty()) << problem;
  EnvGuard x("XDG_CONFIG_HOME", _home.path().c_str());

  JsonPreferencesStore::setProcessSecretKeys(kProductSecrets);
  PreferencesStore& store = PreferencesStore::instance();
  EXPECT_TRUE(run(store.setString("api_token", "process-token")));
  EXPECT_TRUE(run(store.setInt("last_server_id", 2)));
  EXPECT_EQ(inKeyring("api_token"), "process-token");
  EXPECT_FALSE(onDisk().contains("api_token"));
  EXPECT_EQ(onDisk()["last_server_id"], 2);
  // Keys the store has already placed would be looked for in the wrong place.
  EXPECT_THROW(JsonPreferencesStore::setProcessSecretKeys({}), std::logic_error);
  EXPECT_EQ(getString(store, "api_token"), "process-token");
}

TEST_F(PreferencesSecretServiceTest, ALockedKeyringIsWaitedForAndNeverAskedToUnlock) {
  TempDir keyringHome;
  std::string problem = _bus.startKeyring(keyringHome.path());
  ASSERT_TRUE(problem.empty()) << problem;
  DismissingPrompter prompter(_bus.address());
  ASSERT_TRUE(prompter.owned());
  {
    auto s = open(kProductSecrets);
    EXPECT_TRUE(run(s->setString("api_token", "token-behind-the-lock")));
    EXPECT_TRUE(run(s->setString("wg_config_3", "[Interface]\nPrivateKey = THREE")));
  }
  // The next start of the program, after an automatic login.
  _bus.lockKeyring();
  auto s = open(kProductSecrets);
  auto token = std::make_shared<std::optional<std::optional<std::string>>>();
  spawn(readInto(s.get(), "api_token", token));
  // Other reads go on meanwhile.
  EXPECT_EQ(getString(*s, "wg_config_1"), std::nullopt);
  EXPECT_EQ(getString(*s, "last_server_id"), std::nullopt);
  // Nothing comes of the token's read while the keyring stays locked: no answer, no prompt.
  EXPECT_FALSE(waitUntil([&] { return token->has_value() || prompter.asked() > 0; }, 1000));
  EXPECT_FALSE(token->has_value()) << "a locked token read as " << token->value().value_or("nothing");
  EXPECT_EQ(prompter.asked(), 0) << "reading raised the keyring's password prompt";

  // Whoever unlocks the keyring lets the read go on.
  _bus.unlockKeyring();
  ASSERT_TRUE(waitUntil([&] { return token->has_value(); }));
  EXPECT_EQ(token->value(), "token-behind-the-lock");
  EXPECT_EQ(prompter.asked(), 0);

  // A keyring that goes away while a read waits ends the wait: the file answers.
  _bus.lockKeyring();
  auto again = open(kProductSecrets);
  auto config = std::make_shared<std::optional<std::optional<std::string>>>();
  spawn(readInto(again.get(), "wg_config_3", config));
  EXPECT_EQ(getString(*again, "wg_config_1"), std::nullopt);
  EXPECT_FALSE(config->has_value());
  _bus.stopKeyring();
  ASSERT_TRUE(waitUntil([&] { return config->has_value(); }));
  EXPECT_EQ(config->value(), std::nullopt);
  EXPECT_EQ(prompter.asked(), 0);
}

TEST_F(PreferencesSecretServiceTest, WithoutASecretServiceSecretsStayInTheOwnerOnlyFile) {
  struct Case {
    const char* name;
    bool bus;
  };
  for (Case c : {Case{"a session bus nobody serves secrets on", true}, Case{"no session bus at all", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    std::optional<EnvGuard> noBus, noRuntime;
    if (!c.bus) {
      noBus.emplace("DBUS_SESSION_BUS_ADDRESS", nullptr);
      noRuntime.emplace("XDG_RUNTIME_DIR", nullptr);
    }
    {
      auto s = open(kProductSecrets);
      EXPECT_TRUE(run(s->setString("api_token", "tok-in-file")));
      EXPECT_TRUE(run(s->setString("wg_config_5", "[Interface]\nPrivateKey = FIVE")));
      EXPECT_FALSE(s->secretsInSecretService());
    }
    auto disk = onDisk();
    EXPECT_EQ(disk["api_token"], "tok-in-file");
    EXPECT_EQ(disk["wg_config_5"], "[Interface]\nPrivateKey = FIVE");
    EXPECT_EQ(modeOf(doc()), 0600u);
    auto s = open(kProductSecrets);
    EXPECT_EQ(getString(*s, "api_token"), "tok-in-file");
  }
  // The bus could have started a keyring on demand; the store must not have asked it to.
  EXPECT_FALSE(_bus.hasOwner("org.freedesktop.secrets"));
}

}  // namespace
}  // namespace qm
