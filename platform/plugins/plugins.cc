/*
 * Registers GTK- and GIO-backed facilities with Platform. It keeps plain pointers, so the screen
 * and URL opener objects are function statics that outlive the call. The tray and window
 * facilities also draw on the current ViewHost, and window registration needs the view to sit
 * inside a GTK window already.
 */
#include "platform/plugins/plugins.h"

#include <gtkmm.h>

#include "platform/info/package_info.h"
#include "platform/info/screen_info.h"
#include "platform/info/url_opener.h"
#include "platform/platform.h"
#include "platform/tray/tray_registration.h"
#include "platform/view/view_host.h"
#include "platform/window/gtk_window_facility.h"

namespace {

class GdkScreenInfo : public qm::ScreenInfo {
 public:
  qm::ScreenGeometry primary() const override {
    qm::ScreenGeometry g;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return g;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // No monitor need be marked primary; the first one then stands in.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return g;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    // GDK reports application pixels: a 3840-pixel-wide monitor at scale 2 gives width 1920.
    g.width = r.width;
    g.height = r.height;
    g.scale = gdk_monitor_get_scale_factor(m);
    return g;
  }
};

}  // namespace

void screen_info_plugin_register_with_registrar(QmPluginRegistrar*) {
  static GdkScreenInfo info;
  qm::Platform::get().setScreenInfo(&info);
}

void tray_plugin_register_with_registrar(QmPluginRegistrar* registrar) {
  (void)registrar;
  auto* host = qm::ViewHost::current();
  qm::Platform::get().setTray(qm::createTrayFacility(host ? host->assetsPath() : std::string()));
}

void url_opener_plugin_register_with_registrar(QmPluginRegistrar*) {
  static qm::GioUrlOpener opener;
  qm::Platform::get().setUrlOpener(&opener);
}

void window_manager_plugin_register_with_registrar(QmPluginRegistrar* registrar) {
  QmView* view = qm_plugin_registrar_get_view(registrar);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // A view without a parent is its own toplevel, so this registers nothing until the view sits in
  // a window.
  if (!GTK_IS_WINDOW(top)) return;
  // Lives as long as the process: the window it serves is the process's one main window.
  static qm::GtkWindowFacility* facility = nullptr;
  delete facility;
  facility = new qm::GtkWindowFacility(*Glib::wrap(GTK_WINDOW(top)), qm::ViewHost::current());
  qm::Platform::get().setWindow(facility);
}
