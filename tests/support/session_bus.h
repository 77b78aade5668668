// A private session bus for one test process, a fake StatusNotifierWatcher on it, and a client
// connection of the test's own for reading what the application exports.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/async/task.h"
#include "tests/support/loop_fixture.h"

namespace qm::test {

struct VariantRef {
  void operator()(GVariant* v) const noexcept {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantRef>;

// A dbus-daemon of this test's own, made this process's session bus (DBUS_SESSION_BUS_ADDRESS)
// for the life of the object, or its system bus (DBUS_SYSTEM_BUS_ADDRESS) when `type` says so.
// Create it before anything in the process connects to that bus.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(GBusType type = G_BUS_TYPE_SESSION);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return _address; }

 private:
  TempDir _dir;
  GSubprocess* _daemon = nullptr;
  GBusType _type;
  const char* _variable;
  std::string _address;
  std::string _oldAddress;
  bool _hadOldAddress = false;
};

// tests/fakes/sni_watcher.py as a child process on the current session bus. The constructor
// returns once the watcher owns its name.
class FakeSniWatcher {
 public:
  explicit FakeSniWatcher(bool hostRegistered = true);
  ~FakeSniWatcher();
  FakeSniWatcher(const FakeSniWatcher&) = delete;
  FakeSniWatcher& operator=(const FakeSniWatcher&) = delete;

  // Ends the watcher (its name leaves the bus) and waits for it.
  void stop();
  std::string log() const;
  // How many log lines equal `line`.
  int count(const std::string& line) const;

 private:
  TempDir _dir;
  GSubprocess* _proc = nullptr;
};

// A second connection to the session bus, as a tray host would have. Its calls are
// asynchronous, so the loop that serves the application's side keeps running.
class BusClient {
 public:
  BusClient();
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // `params` is a floating or owned reference that the call consumes. Throws with the D-Bus
  // error text when the call fails.
  Task<Variant> call(std::string dest, std::string path, std::string iface, std::string method, GVariant* params);
  // The unboxed value of a property.
  Task<Variant> property(std::string dest, std::string path, std::string iface, std::string name);
  // Blocking variant of NameHasOwner, for checks outside coroutines (the daemon answers it).
  bool nameHasOwner(const std::string& name);
  GDBusConnection* connection() const { return _conn; }

 private:
  GDBusConnection* _conn = nullptr;
};

// Runs the fixture's coroutines on the global default context (pushed as thread-default), the
// context libdbusmenu-glib and the GDBus singleton dispatch on, like the application's loop.
class DefaultContextLoopTest : public LoopTest {
 protected:
  void SetUp() override;
};

}  // namespace qm::test
