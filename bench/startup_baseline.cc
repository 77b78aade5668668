// Baseline for the start-up benchmark: a bare GTK 3 window with a header bar, a label and a
// spinner, reporting its first drawn frame the same way the client does.
#include <gtk/gtk.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>
#include <string>

// Set in on_realize and read in after_paint, which needs the handler id to disconnect itself.
static gulong paint_id = 0;

static void after_paint(GdkFrameClock* clock, GtkWidget* window) {
  // Disconnecting first limits the report to one frame: the running spinner keeps asking for new
  // frames, and each would otherwise write another line.
  g_signal_handler_disconnect(clock, paint_id);
  // Waits until the display server has handled the requests sent so far, so the line is not
  // written while drawing is still queued.
  gdk_display_sync(gtk_widget_get_display(window));
  const char* fd = g_getenv("QUENMARROW_READY_FD");
  if (fd) {
    unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    std::string line = "first-frame " + std::to_string(xid) + "\n";
    (void)!write(atoi(fd), line.data(), line.size());
  }
}

static void on_realize(GtkWidget* window, gpointer) {
  // A widget has a frame clock only once it is realized, so this connection cannot be made in main
  // before the window is shown.
  paint_id = g_signal_connect(gtk_widget_get_frame_clock(window), "after-paint", G_CALLBACK(after_paint), window);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Baseline");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 580);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Baseline"), TRUE, TRUE, 0);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_box_pack_start(GTK_BOX(box), spinner, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // Has to be connected before gtk_widget_show_all, which realizes the window; connected later, it
  // would miss the signal and no frame would be reported.
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
