// The view embedding that the native host uses: a project carrying the entry arguments, a
// view widget with a background colour and a "first-frame" signal, and a plugin registry with
// one registrar per plugin name. The view starts the application library's entry function
// once it is realized and the host has registered its plugins.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(QmProject, qm_project, QM, PROJECT, GObject)
G_DECLARE_FINAL_TYPE(QmView, qm_view, QM, VIEW, GtkBox)
G_DECLARE_FINAL_TYPE(QmPluginRegistrar, qm_plugin_registrar, QM, PLUGIN_REGISTRAR, GObject)

// The project of the installed application (data/ beside the executable).
QmProject* qm_project_new(void);
// Deep-copies the NULL-terminated vector of entry arguments.
void qm_project_set_entry_arguments(QmProject* project, char** arguments);
// The entry arguments (owned by the project).
char** qm_project_get_entry_arguments(QmProject* project);
// Absolute path of the asset directory (data/assets beside the executable).
const char* qm_project_get_assets_path(QmProject* project);

QmView* qm_view_new(QmProject* project);
void qm_view_set_background_color(QmView* view, const GdkRGBA* color);

// The plugin registry of a view: a registrar per plugin name.
QmPluginRegistrar* qm_view_get_registrar_for_plugin(QmView* view, const gchar* name);
QmView* qm_plugin_registrar_get_view(QmPluginRegistrar* registrar);
const gchar* qm_plugin_registrar_get_name(QmPluginRegistrar* registrar);

G_END_DECLS
