// Written by hand, not generated, whatever the name says: registers each native plugin with
// the view, one block per plugin. A new plugin gets its block here.
#include "host/generated_plugin_registrant.h"

#include "platform/plugins/plugins.h"

void register_plugins(QmView* view) {
  g_autoptr(QmPluginRegistrar) screen_info_registrar = qm_view_get_registrar_for_plugin(view, "ScreenInfoPlugin");
  screen_info_plugin_register_with_registrar(screen_info_registrar);
  g_autoptr(QmPluginRegistrar) tray_registrar = qm_view_get_registrar_for_plugin(view, "TrayPlugin");
  tray_plugin_register_with_registrar(tray_registrar);
  g_autoptr(QmPluginRegistrar) url_opener_registrar = qm_view_get_registrar_for_plugin(view, "UrlOpenerPlugin");
  url_opener_plugin_register_with_registrar(url_opener_registrar);
  g_autoptr(QmPluginRegistrar) window_manager_registrar =
      qm_view_get_registrar_for_plugin(view, "WindowManagerPlugin");
  window_manager_plugin_register_with_registrar(window_manager_registrar);
}
