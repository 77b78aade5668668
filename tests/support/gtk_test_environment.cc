// Initialises GTK (and gtkmm's wrappers) once per test process when a display is there, so
// UI tests can build real widgets. Logic tests run without a display and never touch GTK.
#include <gtest/gtest.h>
#include <gtkmm.h>

namespace {

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (g_getenv("DISPLAY") && gtk_init_check(nullptr, nullptr)) Gtk::Main::init_gtkmm_internals();
  }
};

[[maybe_unused]] ::testing::Environment* const kGtk = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

}  // namespace
