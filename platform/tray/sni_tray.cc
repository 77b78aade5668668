/*
 * Puts one tray icon with a menu on the session bus: it exports a StatusNotifierItem object and a
 * dbusmenu server on the same connection, then asks the watcher to show the item. The coroutines
 * behind setIcon, setToolTip and setContextMenu share one State and first pass through
 * ensureStarted, so the bus objects exist before any of them is used. Bus callbacks hold State
 * weakly and do not prolong its life. After a first successful setIcon, a returning watcher or a
 * new host starts registration again in the background. Clicks travel from dbusmenu through an
 * idle source to the listeners.
 */
#include "platform/tray/sni_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "platform/async/async_event.h"
#include "platform/async/gio_bridge.h"
#include "platform/async/async_scope.h"
#include "platform/build_settings.h"
#include "platform/glib_handles.h"
#include "platform/system/session_bus.h"

namespace qm {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kTitle = "Quenmarrow VPN";
// A watcher that does not answer must not hold up start-up, which waits for the first icon.
constexpr int kWatcherCallTimeoutMs = 2000;
// Hosts pick the size that fits their panel; the PNG itself is much larger.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64};

// GDBus dispatches by this description: a property that is not declared here is refused before
// onItemGetProperty runs, so one added to itemProperty must be added here too, with the type
// returned there.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>
)XML";

// Turns a fresh, floating variant into an owned one for the handle. Left floating, it would be
// taken over by the next consuming call, and the handle would then release a reference it no
// longer has.
GVariantPtr sunk(GVariant* v) { return GVariantPtr(g_variant_ref_sink(v)); }

GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GDBusInterfaceInfo* itemInterfaceInfo() {
  static GDBusNodeInfo* node = [] {
    GError* err = nullptr;
    GDBusNodeInfo* n = g_dbus_node_info_new_for_xml(kItemXml, &err);
    g_assert_no_error(err);  // a fixed document: a fault here is a programming error
    return n;
  }();
  return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

// The counter keeps several trays of one process apart: process 4321 gets
// org.kde.StatusNotifierItem-4321-1 and then org.kde.StatusNotifierItem-4321-2.
std::string nextBusName() {
  static int counter = 0;
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string errorText(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

void onMenuItemActivated(DbusmenuMenuitem* mi, guint, gpointer data);

// Matches on the handler function alone, because each connection has a weak pointer of its own as
// data; disconnecting also frees that pointer.
void disconnectMenuItem(DbusmenuMenuitem* mi) {
  g_signal_handlers_disconnect_matched(mi, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(&onMenuItemActivated), nullptr);
}

}  // namespace

// Coroutines hold this by shared pointer, so it can outlive the SniTray while one of them is
// suspended; `closed` then tells the resumed coroutine that the tray has ended.
struct SniTray::State {
  std::string assetsDir;
  std::string busName = nextBusName();
  std::vector<TrayListener*> listeners;

  // Start-up of the item on the bus: once, shared by every caller that comes meanwhile.
  bool started = false;
  bool starting = false;
  std::string startFailure;
  AsyncEvent startDone;  // set once start-up has succeeded or failed
  bool closed = false;

  GDBusConnection* connection = nullptr;
  guint objectId = 0;
  guint ownId = 0;
  guint watchId = 0;
  guint hostSignalId = 0;
  // The first answer to our claim of the bus name: start-up waits for it.
  bool haveName = false;
  AsyncEvent nameDone;

  // Registration with the watcher. `shown` is set by the first successful setIcon; only a
  // shown item registers again when a watcher (re)appears, so an item the application gave
  // up on never pops up later without its menu.
  bool shown = false;
  bool registered = false;
  bool registering = false;
  bool registrationOk = false;  // how the last registration ended
  AsyncEvent registerDone;      // set whenever no registration is under way
  // Counts how often the watcher went away, so that registerWithWatcher can tell whether that
  // happened while its calls were pending.
  unsigned watcherGeneration = 0;

  GVariantPtr iconPixmap = sunk(emptyPixmaps());
  std::map<std::string, GVariantPtr> pixmapCache;
  std::string toolTip;

  DbusmenuServer* menuServer = nullptr;
  DbusmenuMenuitem* menuRoot = nullptr;
  std::vector<DbusmenuMenuitem*> menuChildren;  // child i has the fixed id i + 1
  std::vector<TrayMenuItem> menuItems;

  // Where registrations started by the bus go: the tray's scope, none once closed.
  AsyncScope* work = nullptr;

  ~State() { close(); }

  // Undoes start-up with the connection released last, since the steps before it still need it.
  // The ids that are zero were not set up and are skipped. The flag makes a second call, from
  // State's destructor after SniTray's, return at once.
  void close() {
    if (closed) return;
    closed = true;
    work = nullptr;
    for (auto* child : menuChildren) {
      disconnectMenuItem(child);
      g_object_unref(child);
    }
    menuChildren.clear();
    if (menuServer) g_object_unref(menuServer);
    if (menuRoot) g_object_unref(menuRoot);
    menuServer = nullptr;
    menuRoot = nullptr;
    if (hostSignalId) g_dbus_connection_signal_unsubscribe(connection, hostSignalId);
    if (watchId) g_bus_unwatch_name(watchId);
    if (ownId) g_bus_unown_name(ownId);
    if (objectId) g_dbus_connection_unregister_object(connection, objectId);
    hostSignalId = watchId = ownId = objectId = 0;
    if (connection) g_object_unref(connection);
    connection = nullptr;
    registered = false;
  }

  void emit(const char* signal, GVariant* params = nullptr) {
    if (!connection || !objectId) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return;
    }
    g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface, signal, params, nullptr);
  }
};

namespace {

using StatePtr = std::shared_ptr<SniTray::State>;
using WeakState = std::weak_ptr<SniTray::State>;

// Callbacks from GLib get a heap weak pointer, freed by GLib with the subscription; a
// callback that comes after the tray went away finds nothing.
gpointer weakData(const StatePtr& st) { return new WeakState(st); }
void freeWeakData(gpointer p) { delete static_cast<WeakState*>(p); }
void freeWeakClosureData(gpointer p, GClosure*) { delete static_cast<WeakState*>(p); }
// The shared pointer keeps State alive until the callback returns, even if something the callback
// does ends the tray.
StatePtr lockData(gpointer p) { return static_cast<WeakState*>(p)->lock(); }

// Builds the answer to one property read. Fresh values are floating and GDBus takes them over; the
// stored pixmap gets an extra reference, so that releasing the answer leaves State's own reference
// intact.
GVariant* itemProperty(SniTray::State& st, const std::string& name) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(build::kApplicationId);
  if (name == "Title") return g_variant_new_string(kTitle);
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return g_variant_ref(st.iconPixmap.get());
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return emptyPixmaps();
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), st.toolTip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName
  return g_variant_new_string("");
}

void onItemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer) {
  // ContextMenu, Activate, SecondaryActivate, Scroll: clicks on the icon itself mean
  // nothing here; hosts open the menu (ItemIsMenu).
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* onItemGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer data) {
  auto st = lockData(data);
  if (!st) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray item is gone");
    return nullptr;
  }
  return itemProperty(*st, name);
}

// Both name callbacks come here. Setting the event wakes ensureStarted, and later gains or losses
// leave haveName as start-up saw it.
void answerNameClaim(SniTray::State& st, bool ours) {
  if (st.nameDone.isSet()) return;  // start-up waits for the first answer only
  st.haveName = ours;
  st.nameDone.set();
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
  if (auto st = lockData(data)) answerNameClaim(*st, true);
}

// Runs when the name is already taken, when it is lost later, or when the connection closes. The
// watcher knows the item by this name, so losing it ends the registration too.
void onNameLost(GDBusConnection*, const gchar*, gpointer data) {
  auto st = lockData(data);
  if (!st) return;
  answerNameClaim(*st, false);
  st->registered = false;
}

// Asks the watcher whether a host is there and, if so, registers our bus name. Failures come back
// as false, not as exceptions, so a background caller has nothing to catch.
Task<bool> registerWithWatcher(StatePtr st);

Task<void> registerInBackground(StatePtr st) { (void)co_await registerWithWatcher(std::move(st)); }

// The watcher that already runs at start-up is reported through onWatcherAppeared as well; `shown`
// is normally still false then, which leaves the first registration to setIconOn.
void registerAgain(const StatePtr& st) {
  if (st->closed || !st->shown || st->registered || !st->work) return;
  st->work->spawn(registerInBackground(st));
}

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  // A panel that (re)starts brings a new watcher, which knows nothing of us.
  if (auto st = lockData(data)) registerAgain(st);
}

// Moving the generation keeps a registration in flight from reporting success with a watcher that
// is gone. GLib also calls this at the start when nobody owns the watcher's name.
void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto st = lockData(data);
  if (!st) return;
  st->registered = false;
  ++st->watcherGeneration;
}

// A watcher can run before any panel does. registerWithWatcher fails without a host, so for an
// item shown earlier this signal is the moment to try again.
void onHostRegistered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      gpointer data) {
  if (auto st = lockData(data)) registerAgain(st);
}

// Turns the entry's id back into a position and queues a copy of the item for the listeners. Ids
// start at 1, since 0 is the menu's root: id 3 means index 2, which is dropped when the menu has
// just two items.
void onMenuItemActivated(DbusmenuMenuitem* mi, guint, gpointer data) {
  StatePtr st = lockData(data);
  if (!st) return;
  const int index = dbusmenu_menuitem_get_id(mi) - 1;
  if (index < 0 || index >= static_cast<int>(st->menuItems.size())) return;
  // A copy, because setMenuOn may replace the list before the queued callback runs, and listeners
  // must get the item that was clicked.
  const TrayMenuItem item = st->menuItems[index];
  // A real menu cannot click these; a stray Event over the bus must not act for them.
  if (item.separator || !item.enabled) return;
  // Listeners run on the next turn of the loop, after the host's Event call was answered:
  // "Выход" ends the process, and the host must not be left without its reply.
  // The tray may be gone by then, and its listeners with it.
  struct Pending {
    WeakState st;
    TrayMenuItem item;
  };
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer p) -> gboolean {
        auto* pending = static_cast<Pending*>(p);
        StatePtr st = pending->st.lock();
        if (!st || st->closed) return G_SOURCE_REMOVE;
        auto listeners = st->listeners;  // a listener may remove itself
        for (auto* l : listeners) {
          // An earlier listener may have removed this one, and perhaps destroyed it, so the
          // pointer is used only if the live list still has it.
          if (std::find(st->listeners.begin(), st->listeners.end(), l) == st->listeners.end()) continue;
          // An exception must not unwind through GLib's C main loop, and one failing listener must
          // not keep the next from being called.
          try {
            l->onTrayMenuItemClick(pending->item);
          } catch (const std::exception& e) {
            g_debug("tray listener failed: %s", e.what());
          } catch (...) {
            g_debug("tray listener failed");
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{st, item}, [](gpointer p) { delete static_cast<Pending*>(p); });
  g_source_attach(idle, g_main_context_get_thread_default());
  g_source_unref(idle);
}

// Makes one call and throws TrayError when it is refused or times out. The strings come by value,
// so they live in the coroutine's frame while the call struct refers to them.
Task<GVariantPtr> callMethod(GDBusConnection* connection, std::string dest, std::string path, std::string iface,
                             std::string method, GVariantPtr params, const GVariantType* replyType) {
  // State::close() may drop its reference while the call is pending; this one keeps the connection
  // alive until the finish.
  g_object_ref(connection);
  GObjectPtr<GDBusConnection> conn(connection);
  struct Call {
    GDBusConnection* conn;
    const std::string& dest;
    const std::string& path;
    const std::string& iface;
    const std::string& method;
    GVariant* params;
    const GVariantType* replyType;
  };
  Call call{conn.get(), dest, path, iface, method, params.get(), replyType};
  auto starter = [&call](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_dbus_connection_call(call.conn, call.dest.c_str(), call.path.c_str(), call.iface.c_str(), call.method.c_str(),
                           call.params ? g_variant_ref(call.params) : nullptr, call.replyType,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherCallTimeoutMs, c, cb, ud);
  };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(conn.get(), res.get(), &err);
  if (!reply) throw TrayError(method + ": " + errorText(err));
  co_return GVariantPtr(reply);
}

// The host's answer and the watcher's acceptance of our item, both required.
Task<bool> registerWithWatcher(StatePtr st) {
  if (st->closed || !st->connection) co_return false;
  if (st->registering) {
    // The registration under way answers for this caller too.
    co_await st->registerDone;
    co_return st->registrationOk;
  }
  st->registering = true;
  st->registerDone.reset();
  // If this is 2 and the watcher vanishes during a call, the comparison below meets 3 and the
  // result becomes false, even if the watcher had accepted the item before it went.
  const unsigned generation = st->watcherGeneration;
  bool ok = false;
  std::string failure;
  try {
    GVariantPtr hostParams = sunk(g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"));
    GVariantPtr host =
        co_await callMethod(st->connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                            std::move(hostParams), G_VARIANT_TYPE("(v)"));
    GVariant* boxed = nullptr;
    g_variant_get(host.get(), "(v)", &boxed);
    GVariantPtr value(boxed);
    // A watcher that answers with another type counts as having no host; the type is tested first
    // because g_variant_get_boolean accepts booleans only.
    const bool hostThere = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
    if (hostThere && !st->closed && st->connection) {
      // The bus name, not the object path: the watcher then finds /StatusNotifierItem on it.
      GVariantPtr regParams = sunk(g_variant_new("(s)", st->busName.c_str()));
      co_await callMethod(st->connection, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                          std::move(regParams), nullptr);
      ok = true;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A watcher that vanished meanwhile took our registration with it.
  if (generation != st->watcherGeneration || st->closed) ok = false;
  // The results are written before the event is set, because waiting callers read registrationOk
  // as soon as they resume.
  st->registered = ok;
  st->registering = false;
  st->registrationOk = ok;
  if (!failure.empty()) g_debug("tray: registration failed: %s", failure.c_str());
  st->registerDone.set();
  co_return ok;
}

// The first caller connects, exports the object, claims the name, serves the menu and starts
// watching for the watcher; callers that come meanwhile wait for its outcome. A failure is
// remembered, and later calls throw it again without another try.
Task<void> ensureStarted(StatePtr st) {
  if (st->closed) throw TrayError("the tray is closed");
  if (!st->startFailure.empty()) throw TrayError(st->startFailure);
  if (st->started) co_return;
  if (st->starting) {
    co_await st->startDone;
    if (!st->started) throw TrayError(st->startFailure);
    co_return;
  }
  // Nothing suspends between the checks above and this line, so a second caller finds the flag set
  // and does not start again.
  st->starting = true;

  auto starter = [](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) { g_bus_get(G_BUS_TYPE_SESSION, c, cb, ud); };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_finish(res.get(), &err);
  std::string failure;
  if (!conn) {
    failure = "no session bus: " + errorText(err);
  } else if (st->closed) {
    g_object_unref(conn);
    failure = "the tray is closed";
  } else {
    st->connection = conn;
    noteSessionBusConnection(conn);
    static const GDBusInterfaceVTable vtable = {onItemMethod, onItemGetProperty, nullptr, {nullptr}};
    // Exported before the name is claimed, so that whoever sees the name appear can already read
    // the item.
    st->objectId = g_dbus_connection_register_object(conn, kItemPath, itemInterfaceInfo(), &vtable, weakData(st),
                                                     freeWeakData, &err);
    if (!st->objectId) failure = "cannot export the tray item: " + errorText(err);
  }
  if (failure.empty()) {
    st->ownId = g_bus_own_name_on_connection(st->connection, st->busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                             onNameAcquired, onNameLost, weakData(st), freeWeakData);
    // The menu goes on the same (singleton) connection, so hosts find it on our bus name.
    st->menuServer = dbusmenu_server_new(kMenuPath);
    st->menuRoot = dbusmenu_menuitem_new();
    dbusmenu_server_set_root(st->menuServer, st->menuRoot);
    st->watchId = g_bus_watch_name_on_connection(st->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 onWatcherAppeared, onWatcherVanished, weakData(st), freeWeakData);
    st->hostSignalId = g_dbus_connection_signal_subscribe(
        st->connection, kWatcherName, kWatcherInterface, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onHostRegistered, weakData(st), freeWeakData);
    // Registration gives the watcher this name, so it must be ours before any caller goes on. The
    // event stays set, so an answer that comes early is not missed.
    co_await st->nameDone;
    if (!st->haveName) failure = "the bus name " + st->busName + " is taken";
  }

  st->starting = false;
  if (failure.empty())
    st->started = true;
  else
    st->startFailure = failure;
  st->startDone.set();
  if (!failure.empty()) throw TrayError(failure);
}

// Drops one leading "assets/", so both spellings work: with the directory /opt/app/assets,
// "assets/on.png" and "on.png" both give /opt/app/assets/on.png.
std::string resolveAsset(const std::string& assetsDir, const std::string& assetPath) {
  const std::string prefix = "assets/";
  std::string rest = assetPath.rfind(prefix, 0) == 0 ? assetPath.substr(prefix.size()) : assetPath;
  return assetsDir + "/" + rest;
}

// One (w, h, ARGB32 in network byte order, not premultiplied) entry per size.
GVariant* pixmapsFrom(GdkPixbuf* source) {
  // Gives an image without alpha an opaque channel, so that the loop below can count on four bytes
  // for each pixel.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(rgba.get(), size, size, GDK_INTERP_HYPER));
    if (!scaled) continue;
    // Source rows may be padded, while the result is packed, so each has its own row step: at size
    // 22 an output row takes 88 bytes, whatever the stride is.
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
    std::vector<guchar> argb(static_cast<size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      const guchar* s = pixels + static_cast<size_t>(y) * stride;
      guchar* d = argb.data() + static_cast<size_t>(y) * size * 4;
      for (int x = 0; x < size; ++x, s += 4, d += 4) {
        // Moves alpha to the front: the bytes 10 20 30 FF become FF 10 20 30. Working on single
        // bytes gives the same order on every machine.
        d[0] = s[3];
        d[1] = s[0];
        d[2] = s[1];
        d[3] = s[2];
      }
    }
    // The pixels are copied, so argb may go at the end of this turn; the builder takes over the
    // floating array.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", size, size, bytes);
  }
  return g_variant_builder_end(&builder);
}

// Returns a pointer borrowed from the cache, so a caller that keeps it must take its own
// reference. The path is the key: a file that changes on disk after its first load is not read
// again.
Task<GVariant*> loadPixmaps(StatePtr st, std::string file) {
  auto cached = st->pixmapCache.find(file);
  if (cached != st->pixmapCache.end()) co_return cached->second.get();

  GObjectPtr<GFile> gfile(g_file_new_for_path(file.c_str()));
  GFile* f = gfile.get();
  auto starter = [f](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) { g_file_load_contents_async(f, c, cb, ud); };
  auto op = gioAwait(starter);
  GAsyncResultPtr res = co_await op;
  GError* err = nullptr;
  char* contents = nullptr;
  gsize length = 0;
  if (!g_file_load_contents_finish(f, res.get(), &contents, &length, nullptr, &err))
    throw TrayError("icon " + file + ": " + errorText(err));
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  const bool decoded = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(contents), length, &err) &&
                       gdk_pixbuf_loader_close(loader.get(), &err);
  g_free(contents);
  if (!decoded) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    throw TrayError("icon " + file + ": " + errorText(err));
  }
  // The pixbuf belongs to the loader, so it has to be converted before the loader's handle goes
  // out of scope.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) throw TrayError("icon " + file + ": not an image");
  auto& slot = st->pixmapCache[file];
  slot = sunk(pixmapsFrom(pixbuf));
  co_return slot.get();
}

// Publishes the pixmap before registering, so that a host finds the icon on its first read. When
// no host takes the item it throws and leaves `shown` alone, so a failed first call starts no
// later registration in the background.
Task<void> setIconOn(StatePtr st, std::string assetPath) {
  co_await ensureStarted(st);
  GVariant* pixmaps = co_await loadPixmaps(st, resolveAsset(st->assetsDir, assetPath));
  if (st->closed) throw TrayError("the tray is closed");
  // The cache gives the same variant for the same file, so comparing pointers is enough, and
  // setting the current icon again sends no signal.
  if (pixmaps != st->iconPixmap.get()) {
    st->iconPixmap.reset(g_variant_ref(pixmaps));
    st->emit("NewIcon");
  }
  bool ok = st->registered;
  if (!ok) ok = co_await registerWithWatcher(st);
  if (!ok) throw TrayError("no tray host shows the item");
  st->shown = true;
}

// The text is stored before the signal goes out, because NewToolTip carries no value and hosts
// read the property in response.
Task<void> setToolTipOn(StatePtr st, std::string text) {
  co_await ensureStarted(st);
  if (st->closed) throw TrayError("the tray is closed");
  st->toolTip = std::move(text);
  st->emit("NewToolTip");
}

// An entry is reused for whatever item now has its position, so a separator that becomes a label,
// or the reverse, must lose the property of its former kind.
void applyItem(DbusmenuMenuitem* mi, const TrayMenuItem& item) {
  if (item.separator) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    dbusmenu_menuitem_property_remove(mi, DBUSMENU_MENUITEM_PROP_LABEL);
  } else {
    dbusmenu_menuitem_property_remove(mi, DBUSMENU_MENUITEM_PROP_TYPE);
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
  }
  dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled ? TRUE : FALSE);
}

// Updates the entries both menus have and adds or removes the rest at the end. Going from 3 items
// to 5 updates ids 1 to 3 and appends 4 and 5; going on to 2 items removes 5, 4 and 3.
Task<void> setMenuOn(StatePtr st, std::vector<TrayMenuItem> items) {
  co_await ensureStarted(st);
  if (st->closed) throw TrayError("the tray is closed");
  // Items keep their ids from one menu to the next: hosts see property updates of the same
  // entries, and the id tells which position was clicked.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == st->menuChildren.size()) {
      DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(static_cast<gint>(i + 1));
      g_signal_connect_data(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(onMenuItemActivated), weakData(st),
                            freeWeakClosureData, GConnectFlags(0));
      // The properties are set before the entry joins the root, so that hosts do not see it blank.
      applyItem(mi, items[i]);
      dbusmenu_menuitem_child_append(st->menuRoot, mi);
      st->menuChildren.push_back(mi);
    } else {
      applyItem(st->menuChildren[i], items[i]);
    }
  }
  while (st->menuChildren.size() > items.size()) {
    DbusmenuMenuitem* mi = st->menuChildren.back();
    st->menuChildren.pop_back();
    disconnectMenuItem(mi);
    dbusmenu_menuitem_child_delete(st->menuRoot, mi);
    g_object_unref(mi);
  }
  // Nothing suspends between changing the entries and this line, so a click cannot pair a new
  // entry with an old item.
  st->menuItems = std::move(items);
}

}  // namespace

// The bus is not touched here; that waits for the first icon, tooltip or menu.
SniTray::SniTray(std::string assetsDir) : _st(std::make_shared<State>()) {
  _st->assetsDir = std::move(assetsDir);
  _st->work = &_work;
}

// A suspended coroutine may still hold State, so it is closed here and not left to its last owner.
SniTray::~SniTray() { _st->close(); }

Task<void> SniTray::setIcon(std::string assetPath) { return setIconOn(_st, std::move(assetPath)); }

Task<void> SniTray::setToolTip(std::string text) { return setToolTipOn(_st, std::move(text)); }

Task<void> SniTray::setContextMenu(std::vector<TrayMenuItem> items) { return setMenuOn(_st, std::move(items)); }

// Adding the same listener twice has no effect. The pointer is not owned, so a listener must be
// removed before it is destroyed.
void SniTray::addListener(TrayListener* listener) {
  auto& ls = _st->listeners;
  if (std::find(ls.begin(), ls.end(), listener) == ls.end()) ls.push_back(listener);
}

void SniTray::removeListener(TrayListener* listener) {
  auto& ls = _st->listeners;
  ls.erase(std::remove(ls.begin(), ls.end(), listener), ls.end());
}

// The name is fixed when State is built, so it can be read before start-up has claimed it on the
// bus.
const std::string& SniTray::busName() const { return _st->busName; }

bool SniTray::isRegistered() const { return _st->registered; }

}  // namespace qm
