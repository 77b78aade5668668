/*
 * Acts as a tray host towards one bus name: it reads the item's properties and menu into plain
 * structs, sends clicks, and checks pixel colours against image files. Requests go through the
 * BusClient's coroutines, while signals arrive in onSignal on the same connection and add up in
 * _signals. They are delivered on the context that was thread-default when the host was built, so
 * counts move only while that loop runs. The client is held by reference and must outlive the
 * host.
 */
#include "tests/support/sni_host.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace qm::test {

std::vector<unsigned char> assetRgba(const std::string& asset, int x, int y) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file((std::string(QM_SOURCE_DIR) + "/" + asset).c_str(), &err);
  if (!pb) {
    // Marks the test as failed but lets it go on, with transparent black as the colour.
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return {0, 0, 0, 0};
  }
  // Rows may be padded, so the step down is the rowstride, not width times channels: with a
  // rowstride of 16 and 3 channels, pixel (2, 1) starts at byte 22. The point must lie inside the
  // image.
  const guchar* p = gdk_pixbuf_read_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  std::vector<unsigned char> rgba = {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pb) ? p[3] : static_cast<guchar>(255)};
  g_object_unref(pb);
  return rgba;
}

void expectArgbOf(const std::vector<unsigned char>& argb, const std::vector<unsigned char>& rgba, const char* what) {
  // Leaves this function on a mismatch, so the indexing below never runs on a short pixel.
  ASSERT_EQ(argb.size(), 4u);
  EXPECT_EQ(argb[0], rgba[3]) << what << ": alpha first";
  // Colours may differ by up to 8, so 200 accepts 192 to 208; alpha must match exactly.
  EXPECT_NEAR(argb[1], rgba[0], 8) << what << ": red";
  EXPECT_NEAR(argb[2], rgba[1], 8) << what << ": green";
  EXPECT_NEAR(argb[3], rgba[2], 8) << what << ": blue";
}

std::vector<unsigned char> Pixmap::at(int x, int y) const {
  // Rows are packed at four bytes a pixel: at width 22, pixel (3, 2) starts at (2 * 22 + 3) * 4 =
  // 188. Nothing checks the bounds.
  const size_t offset = (static_cast<size_t>(y) * width + x) * 4;
  return {argb[offset], argb[offset + 1], argb[offset + 2], argb[offset + 3]};
}

SniHost::SniHost(BusClient& client, std::string itemBusName) : _client(client), _busName(std::move(itemBusName)) {
  // The null sender means signals from any connection count, not just those of _busName.
  _itemSub = g_dbus_connection_signal_subscribe(_client.connection(), nullptr, "org.kde.StatusNotifierItem", nullptr,
                                                "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                &SniHost::onSignal, this, nullptr);
  _menuSub =
      g_dbus_connection_signal_subscribe(_client.connection(), nullptr, "com.canonical.dbusmenu", nullptr, "/MenuBar",
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SniHost::onSignal, this, nullptr);
}

SniHost::~SniHost() {
  // Both subscriptions carry `this`, so they must end before the object does.
  g_dbus_connection_signal_unsubscribe(_client.connection(), _itemSub);
  g_dbus_connection_signal_unsubscribe(_client.connection(), _menuSub);
}

void SniHost::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                       gpointer self) {
  ++static_cast<SniHost*>(self)->_signals[member];
}

int SniHost::signalCount(const std::string& member) const {
  auto it = _signals.find(member);
  return it == _signals.end() ? 0 : it->second;
}

Task<Variant> SniHost::itemProperty(std::string name) {
  Variant v = co_await _client.property(_busName, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
  co_return v;
}

Task<std::string> SniHost::toolTipTitle() {
  Variant tip = co_await itemProperty("ToolTip");
  // Checked first because unpacking with a format that does not fit the type is a programming
  // error in GLib.
  if (!g_variant_is_of_type(tip.get(), G_VARIANT_TYPE("(sa(iiay)ss)"))) throw std::runtime_error("ToolTip type");
  const char* title = nullptr;
  g_variant_get_child(tip.get(), 2, "&s", &title);
  // "&s" lends a pointer into `tip`, so the text is copied while that is alive.
  std::string text = title;
  co_return text;
}

Task<std::vector<Pixmap>> SniHost::iconPixmaps() {
  Variant v = co_await itemProperty("IconPixmap");
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE("a(iiay)"))) throw std::runtime_error("IconPixmap type");
  std::vector<Pixmap> out;
  const gsize n = g_variant_n_children(v.get());
  for (gsize i = 0; i < n; ++i) {
    GVariant* entry = g_variant_get_child_value(v.get(), i);
    Pixmap p;
    GVariant* bytes = nullptr;
    g_variant_get(entry, "(ii@ay)", &p.width, &p.height, &bytes);
    gsize size = 0;
    auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
    // The array's memory belongs to `bytes`, so it is copied before the unref.
    p.argb.assign(data, data + size);
    g_variant_unref(bytes);
    g_variant_unref(entry);
    out.push_back(std::move(p));
  }
  co_return out;
}

Task<std::vector<MenuEntry>> SniHost::menu() {
  // Asks for everything below the root, item 0: depth -1 sets no limit and the empty name list
  // selects all properties.
  GVariant* params = g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0));
  Variant reply = co_await _client.call(_busName, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", params);
  GVariant* layout = g_variant_get_child_value(reply.get(), 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> out;
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // The children are an array of variants, so each has to be unboxed before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &e.id);
    props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const char* s = nullptr;
    // A property that is absent or of another type leaves the MenuEntry default in place, so an
    // item without "enabled" reads as enabled.
    if (g_variant_dict_lookup(&dict, "type", "&s", &s)) e.type = s;
    if (g_variant_dict_lookup(&dict, "label", "&s", &s)) e.label = s;
    // "b" writes a gboolean, which is wider than the bool in MenuEntry.
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) e.enabled = enabled;
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(std::move(e));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  co_return out;
}

Task<void> SniHost::click(int id) {
  GVariant* params = g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  co_await _client.call(_busName, "/MenuBar", "com.canonical.dbusmenu", "Event", params);
}

}  // namespace qm::test
