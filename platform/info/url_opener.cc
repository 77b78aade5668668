#include "platform/info/url_opener.h"

#include <gio/gio.h>

#include "platform/async/gio_bridge.h"

namespace qm {

Task<bool> GioUrlOpener::open(std::string url) {
  // Only web addresses: the opener is never a way to run a local file or program.
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  bool web = scheme && (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0);
  g_free(scheme);
  if (!web) co_return false;
  const char* u = url.c_str();
  auto op = gioAwait([u](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
    g_app_info_launch_default_for_uri_async(u, nullptr, c, cb, ud);
  });
  GAsyncResultPtr res = co_await op;
  GError* err = nullptr;
  bool ok = g_app_info_launch_default_for_uri_finish(res.get(), &err);
  if (err) g_error_free(err);
  co_return ok;
}

}  // namespace qm
