// The second baseline of the start-up benchmark: the same bare window as startup_baseline.cc
// (a header bar, a label and a spinner), written with gtkmm. Between the two lies what the
// C++ binding costs by itself, before the client adds anything of its own.
#include <gtkmm.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>
#include <string>

namespace {

class BaselineWindow : public Gtk::Window {
 public:
  BaselineWindow() : _box(Gtk::ORIENTATION_VERTICAL, 12), _label("Baseline") {
    _bar.set_title("Baseline");
    _bar.set_show_close_button(true);
    set_titlebar(_bar);
    set_default_size(420, 580);
    _spinner.start();
    _box.pack_start(_label, true, true);
    _box.pack_start(_spinner, true, true);
    add(_box);
    show_all();
  }

 protected:
  void on_realize() override {
    Gtk::Window::on_realize();
    // gtkmm does not wrap the frame clock's "after-paint".
    _paintId = g_signal_connect(get_frame_clock()->gobj(), "after-paint", G_CALLBACK(&BaselineWindow::afterPaint), this);
  }

 private:
  static void afterPaint(GdkFrameClock* clock, BaselineWindow* self) {
    g_signal_handler_disconnect(clock, self->_paintId);
    self->get_display()->sync();
    if (const char* fd = std::getenv("QUENMARROW_READY_FD")) {
      unsigned long xid = gdk_x11_window_get_xid(self->get_window()->gobj());
      std::string line = "first-frame " + std::to_string(xid) + "\n";
      (void)!write(std::atoi(fd), line.data(), line.size());
    }
  }

  Gtk::HeaderBar _bar;
  Gtk::Box _box;
  Gtk::Label _label;
  Gtk::Spinner _spinner;
  gulong _paintId = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Gtk::Main kit(argc, argv);
  BaselineWindow window;
  kit.run(window);
  return 0;
}
