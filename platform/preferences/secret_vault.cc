#include "platform/preferences/secret_vault.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/async/async_event.h"
#include "platform/async/gio_bridge.h"
#include "platform/build_settings.h"
#include "platform/glib_handles.h"

namespace qm {

namespace detail {
// Shared with the signal subscriptions, which may call in after the vault is gone.
struct SecretVaultChanges {
  uint64_t count = 0;
  // Released at every change and closed again at once: who waits for a change waits for the
  // next one. The waiters resume from the loop, never inside the bus's signal callback.
  AsyncEvent changed;

  void bump() {
    ++count;
    changed.set();
    changed.reset();
  }
};
}  // namespace detail

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? std::string(error->message) : std::string("unknown failure"); }
};

using AttributesPtr = GHashTablePtr;
using SecretValuePtr = GlibPtr<SecretValue, secret_value_unref>;
using ItemListPtr = GObjectListPtr;

using ChangesPtr = std::shared_ptr<detail::SecretVaultChanges>;

void onChange(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) noexcept {
  ChangesPtr changes = *static_cast<ChangesPtr*>(data);  // a waiter woken here may end the vault
  changes->bump();
}

void releaseChanges(gpointer data) noexcept { delete static_cast<ChangesPtr*>(data); }

const SecretSchema* schema() {
  static const std::string name = SecretVault::schemaName();
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = name.c_str();
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &s;
}

// The table points into `key`, which must outlive it.
AttributesPtr attributesOf(const std::string& key) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  return AttributesPtr(t);
}

// The session bus this process would use, without letting GIO autolaunch one: the address
// from the environment, else the per-user bus socket of the login session.
std::string sessionBusAddress() {
  const char* env = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env && *env) return env;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  std::string socket = std::string(runtime) + "/bus";
  if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

Task<GDBusConnection*> openConnection(std::string address) {
  auto starter = [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, c, cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GErrorHolder err;
  GDBusConnection* conn = g_dbus_connection_new_for_address_finish(res.get(), &err.error);
  if (!conn) g_debug("preferences: session bus not reachable: %s", err.text().c_str());
  co_return conn;
}

Task<bool> nameHasOwner(GDBusConnection* conn) {
  auto starter = [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_dbus_connection_call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, c, cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GErrorHolder err;
  GVariant* reply = g_dbus_connection_call_finish(conn, res.get(), &err.error);
  if (!reply) co_return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  co_return owned != FALSE;
}

// A proxy of our own rather than libsecret's shared default, so that a finished store
// leaves nothing behind.
Task<SecretService*> openService() {
  auto starter = [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    secret_service_open(SECRET_TYPE_SERVICE, kBusName, SECRET_SERVICE_NONE, c, cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GErrorHolder err;
  SecretService* made = secret_service_open_finish(res.get(), &err.error);
  if (!made) g_debug("preferences: Secret Service proxy failed: %s", err.text().c_str());
  co_return made;
}

// libsecret's calls may auto-start the service; asking the bus first keeps a vanished
// keyring from being started again by D-Bus activation (a crash between this check and the
// call remains possible, but rare).
Task<void> ensureRunning(SecretService* service) {
  GDBusConnection* conn = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  bool owned = co_await nameHasOwner(conn);
  if (!owned) throw SecretVaultError("the Secret Service is no longer running");
}

}  // namespace

std::string SecretVault::schemaName() { return std::string(build::kApplicationId) + ".Preference"; }

Task<std::unique_ptr<SecretVault>> SecretVault::connect() {
  std::string address = sessionBusAddress();
  if (address.empty()) co_return nullptr;
  // Asked over a connection of our own, closed again: merely looking starts nothing.
  GDBusConnection* probe = co_await openConnection(address);
  if (!probe) co_return nullptr;
  bool owned = co_await nameHasOwner(probe);
  g_dbus_connection_close(probe, nullptr, nullptr, nullptr);
  g_object_unref(probe);
  if (!owned) co_return nullptr;
  SecretService* service = co_await openService();
  if (!service) co_return nullptr;
  std::unique_ptr<SecretVault> vault(new SecretVault(service));
  co_return std::move(vault);
}

SecretVault::SecretVault(SecretService* service)
    : _service(service), _changes(std::make_shared<detail::SecretVaultChanges>()) {
  // Any signal of the service counts: which one tells of an unlocked collection differs
  // between keyrings (CollectionChanged, a Locked property, ItemChanged), and a needless
  // look costs one search.
  GDBusConnection* conn = g_dbus_proxy_get_connection(G_DBUS_PROXY(_service));
  _serviceSignals =
      g_dbus_connection_signal_subscribe(conn, kBusName, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         &onChange, new ChangesPtr(_changes), &releaseChanges);
  _ownerSignals = g_dbus_connection_signal_subscribe(
      conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kBusName,
      G_DBUS_SIGNAL_FLAGS_NONE, &onChange, new ChangesPtr(_changes), &releaseChanges);
}

SecretVault::~SecretVault() {
  GDBusConnection* conn = g_dbus_proxy_get_connection(G_DBUS_PROXY(_service));
  g_dbus_connection_signal_unsubscribe(conn, _serviceSignals);
  g_dbus_connection_signal_unsubscribe(conn, _ownerSignals);
  g_object_unref(_service);
}

uint64_t SecretVault::changes() const { return _changes->count; }

Task<void> SecretVault::changedSince(uint64_t seen) {
  ChangesPtr changes = _changes;
  if (changes->count != seen) co_return;
  co_await changes->changed;
}

Task<std::optional<std::string>> SecretVault::lookup(std::string key) {
  co_await ensureRunning(_service);
  AttributesPtr attrs = attributesOf(key);
  SecretService* service = _service;
  // A search rather than libsecret's lookup, which unlocks a locked item (the keyring's
  // password prompt) and answers "nothing" when the prompt is dismissed. Secrets are loaded
  // for unlocked items only.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  auto starter = [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    secret_service_search(service, schema(), attrs.get(), flags, c, cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GErrorHolder err;
  ItemListPtr items(secret_service_search_finish(service, res.get(), &err.error));
  if (err.error) throw SecretVaultError("Secret Service search failed: " + err.text());
  bool locked = false;
  for (GList* l = items.get(); l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    std::optional<std::string> text(std::in_place, data, length);
    co_return std::move(text);
  }
  if (locked) throw SecretVaultLocked("the keyring that holds " + key + " is locked");
  co_return std::nullopt;
}

Task<void> SecretVault::store(std::string key, std::string value) {
  co_await ensureRunning(_service);
  AttributesPtr attrs = attributesOf(key);
  std::string label = std::string(build::kApplicationId) + " " + key;
  SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  SecretService* service = _service;
  auto starter = [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    secret_service_store(service, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), c,
                         cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GErrorHolder err;
  if (!secret_service_store_finish(service, res.get(), &err.error))
    throw SecretVaultError("Secret Service refused to store: " + err.text());
}

Task<void> SecretVault::clear(std::string key) {
  co_await ensureRunning(_service);
  AttributesPtr attrs = attributesOf(key);
  SecretService* service = _service;
  auto starter = [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    secret_service_clear(service, schema(), attrs.get(), c, cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GErrorHolder err;
  // FALSE without an error: there was nothing to delete.
  if (!secret_service_clear_finish(service, res.get(), &err.error) && err.error)
    throw SecretVaultError("Secret Service refused to delete: " + err.text());
}

}  // namespace qm
