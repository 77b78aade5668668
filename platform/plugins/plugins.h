// The native plugins the host registers, in this order: screen information, tray, URL
// opener, window management. Each puts its facility into the platform registry.
#pragma once

#include "platform/view/qm_view.h"

G_BEGIN_DECLS

void screen_info_plugin_register_with_registrar(QmPluginRegistrar* registrar);
void tray_plugin_register_with_registrar(QmPluginRegistrar* registrar);
void url_opener_plugin_register_with_registrar(QmPluginRegistrar* registrar);
void window_manager_plugin_register_with_registrar(QmPluginRegistrar* registrar);

G_END_DECLS
