// The pictures of the first screens are the client's own PNGs, drawn unscaled at 1x and 2x,
// and drawing those screens never brings GTK's SVG loader into the process.
#include "platform/ui/icons.h"

#include <gdk/gdkx.h>
#include <gtkmm.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/screens/home_screen.h"
#include "app/screens/login_screen.h"
#include "app/screens/splash_screen.h"
#include "platform/ui/theme.h"
#include "platform/ui/widgets.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/private_preferences.h"
#include "tests/support/widget_search.h"

namespace qm {
namespace {

using test::findByName;

// Whether GTK's SVG loader (the gdk-pixbuf module and the librsvg behind it) is in this process.
bool svgLoaderMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libpixbufloader-svg") != std::string::npos || line.find("librsvg") != std::string::npos) return true;
  return false;
}

// The picture as GTK has it in the process's resources.
Glib::RefPtr<Gdk::Pixbuf> picture(const std::string& path) {
  return Gdk::Pixbuf::create_from_resource(std::string(icons::kResourcePath) + "/" + path);
}

// What `w` draws, at the device scale `scale`, as a 32-bit ARGB image (premultiplied).
struct Drawing {
  Cairo::RefPtr<Cairo::ImageSurface> surface;
  int width() const { return surface->get_width(); }
  int height() const { return surface->get_height(); }
  // One channel of a pixel: 0 blue, 1 green, 2 red, 3 alpha (cairo's native order).
  int at(int x, int y, int channel) const { return surface->get_data()[y * surface->get_stride() + x * 4 + channel]; }
};
Drawing draw(Gtk::Widget& w, int scale) {
  Drawing d;
  d.surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w.get_allocated_width() * scale,
                                          w.get_allocated_height() * scale);
  cairo_surface_set_device_scale(d.surface->cobj(), scale, scale);
  auto cr = Cairo::Context::create(d.surface);
  gtk_widget_draw(w.gobj(), cr->cobj());
  d.surface->flush();
  return d;
}

// Whether the picture of `size` x `size` pixels was drawn somewhere in `d` pixel for pixel, not
// scaled: `matches(px, py, dx, dy)` holds for each pixel (px, py) of the picture and the pixel
// (dx, dy) of the drawing it would have become.
template <typename Matches>
bool drawnUnscaled(const Drawing& d, int size, Matches matches) {
  for (int ox = 0; ox + size <= d.width(); ++ox)
    for (int oy = 0; oy + size <= d.height(); ++oy) {
      bool all = true;
      for (int py = 0; all && py < size; ++py)
        for (int px = 0; all && px < size; ++px) all = matches(px, py, ox + px, oy + py);
      if (all) return true;
    }
  return false;
}

int alphaOf(const Glib::RefPtr<Gdk::Pixbuf>& p, int x, int y) {
  return p->get_pixels()[y * p->get_rowstride() + x * p->get_n_channels() + 3];
}

// Each named icon, at both scales: found as ours, symbolic (GTK gives it the colour asked
// for), and exactly as large as the screen needs it.
TEST(BundledIcons, EachIconIsOursAtItsExactSizeAtOneAndTwoTimes) {
  icons::ensureAvailable();
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  struct Icon {
    const char* name;
    int size;
  };
  const GdkRGBA red{1, 0, 0, 1};
  for (Icon icon : {Icon{icons::kSettings, 16}, Icon{icons::kBack, 16}, Icon{icons::kPanDown, 16},
                    Icon{icons::kInformation, 24}, Icon{icons::kWarning, 24}}) {
    for (int scale : {1, 2}) {
      SCOPED_TRACE(std::string(icon.name) + " at " + std::to_string(scale) + "x");
      GtkIconInfo* info = gtk_icon_theme_lookup_icon_for_scale(theme, icon.name, icon.size, scale, GtkIconLookupFlags(0));
      ASSERT_NE(info, nullptr);
      EXPECT_NE(std::string(gtk_icon_info_get_filename(info)).find(std::string(icons::kResourcePath) + "/icons/"),
                std::string::npos)
          << gtk_icon_info_get_filename(info);
      EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
      GError* err = nullptr;
      GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &red, nullptr, nullptr, nullptr, nullptr, &err);
      ASSERT_NE(pixbuf, nullptr) << err->message;
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), icon.size * scale);
      EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), icon.size * scale);
      int coloured = 0, other = 0;
      const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
      for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
          const guchar* p = px + y * gdk_pixbuf_get_rowstride(pixbuf) + x * 4;
          if (p[3] == 0) continue;
          (p[0] == 255 && p[1] == 0 && p[2] == 0 ? coloured : other)++;
        }
      EXPECT_GT(coloured, icon.size) << "the shape is drawn in the colour GTK was asked for";
      EXPECT_EQ(other, 0);
      g_object_unref(pixbuf);
      g_object_unref(info);
    }
  }
}

// Counts the pixels of `d` in the colour #RRGGBB (within 4 in each channel) that are at least a
// quarter opaque: a spinner in a disabled button is drawn at half opacity.
int pixelsOf(const Drawing& d, unsigned rgb) {
  int n = 0;
  for (int y = 0; y < d.height(); ++y)
    for (int x = 0; x < d.width(); ++x) {
      const int a = d.at(x, y, 3);
      if (a < 64) continue;
      bool same = true;
      for (int channel = 0; channel < 3; ++channel) {
        const int wanted = int(rgb >> (8 * channel)) & 0xFF;
        same = same && std::abs(d.at(x, y, channel) * 255 / a - wanted) <= 4;
      }
      n += same;
    }
  return n;
}

Gtk::Spinner* firstSpinner(Gtk::Widget& root) {
  std::vector<Gtk::Widget*> all;
  test::collect(root, all);
  for (auto* w : all)
    if (auto* s = dynamic_cast<Gtk::Spinner*>(w)) return s;
  return nullptr;
}

// The splash, the sign-in screen and the home screen as they first appear, beside what they
// draw later (the notices, the server picker, the busy sign-in button), in one window.
struct FirstScreens {
  FirstScreens() {
    warning.setNotice("Сервер не отвечает.");
    information.setNotice("Подключено с сохранённой конфигурацией.");
    picker.append("Нидерланды, Амстердам");
    picker.set_active(0);
    busy.setBusy(true);
    for (Gtk::Widget* w : {&splash->widget(), &login->widget(), &home->widget()}) {
      w->set_size_request(420, 580);
      row.pack_start(*w, false, false);
    }
    for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&warning, &information, &picker, &busy})
      side.pack_start(*w, false, false);
    picker.show();
    side.show();
    row.pack_start(side, false, false);
    row.get_style_context()->add_class("qm-root");
    row.show();
    window.add(row);
  }
  ~FirstScreens() {
    home->dispose();
    login->dispose();
  }

  std::shared_ptr<app::SplashScreen> splash = std::make_shared<app::SplashScreen>(false);
  std::shared_ptr<app::LoginScreen> login = std::make_shared<app::LoginScreen>();
  std::shared_ptr<app::HomeScreen> home = std::make_shared<app::HomeScreen>(false);
  NoticeBox warning{icons::kWarning};
  NoticeBox information;
  Gtk::ComboBoxText picker;
  BusyButton busy{"Войти"};
  Gtk::Box row{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box side{Gtk::ORIENTATION_VERTICAL};
  Gtk::Window window;
};

class FirstScreensTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    if (svgLoaderMapped()) GTEST_SKIP() << "an earlier test in this process loaded the SVG loader";
    test::usePrivatePreferences();
    // Nothing answers here: the home screen stays on its spinner, and nothing is sent.
    g_setenv("QUENMARROW_API_URL", "http://127.0.0.1:9/api/v1", TRUE);
    theme::install();
  }
};

TEST_F(FirstScreensTest, DrawTheirPicturesUnscaledWithoutAnSvgLoaderAtOneAndTwoTimes) {
  for (int scale : {1, 2}) {
    SCOPED_TRACE(std::to_string(scale) + "x");
    gdk_x11_display_set_window_scale(gdk_display_get_default(), scale);
    FirstScreens screens;
    screens.window.show();
    ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(screens.window.gobj())));
    ASSERT_EQ(screens.window.get_scale_factor(), scale);

    // The check mark, white.
    auto tick = picture(scale == 1 ? "theme/check-14.png" : "theme/check-14@2.png");
    auto* remember = findByName(&screens.login->widget(), "remember-me");
    ASSERT_NE(remember, nullptr);
    // The theme's gradient lies behind it, so only the mark's solid pixels and the background
    // around it are compared: white where the picture is opaque, no white where it is clear.
    const Drawing check = draw(*remember, scale);
    EXPECT_TRUE(drawnUnscaled(check, tick->get_width(), [&](int px, int py, int dx, int dy) {
      const int a = alphaOf(tick, px, py);
      const bool white = check.at(dx, dy, 0) >= 253 && check.at(dx, dy, 1) >= 253 && check.at(dx, dy, 2) >= 253;
      return a == 255 ? white : a == 0 ? !white : true;
    })) << "the check mark is not our picture drawn pixel for pixel";

    // The settings gear, in the top bar's text colour (#E8ECF2) over GTK's icon shadow: the
    // gear's solid pixels are that colour, and the pixels around it are not.
    auto gear = picture(scale == 1 ? "icons/16x16/actions/quenmarrow-settings-symbolic.symbolic.png"
                                   : "icons/16x16@2/actions/quenmarrow-settings-symbolic.symbolic.png");
    auto* settings = findByName(&screens.home->widget(), "settings-button");
    ASSERT_NE(settings, nullptr);
    const Drawing button = draw(*settings, scale);
    EXPECT_TRUE(drawnUnscaled(button, gear->get_width(), [&](int px, int py, int dx, int dy) {
      const int a = alphaOf(gear, px, py);
      const bool text = button.at(dx, dy, 3) == 255 && std::abs(button.at(dx, dy, 2) - 0xE8) <= 2 &&
                        std::abs(button.at(dx, dy, 1) - 0xEC) <= 2 && std::abs(button.at(dx, dy, 0) - 0xF2) <= 2;
      return a == 255 ? text : a == 0 ? !text : true;
    })) << "the gear is not our picture drawn pixel for pixel";

    // The spinners turn, so only their colour is compared: the accent on the splash and the
    // home screen, white inside the blue button.
    Gtk::Spinner* large = firstSpinner(screens.splash->widget());
    Gtk::Widget* servers = findByName(&screens.home->widget(), "servers-spinner");
    Gtk::Spinner* inButton = firstSpinner(screens.busy);
    ASSERT_TRUE(large && servers && inButton);
    // A picture fills its spinner's whole area: each is a square of its picture's size.
    for (auto [spinner, size] : {std::pair<Gtk::Widget*, int>{large, 36}, {servers, 28}, {inButton, 24}}) {
      EXPECT_EQ(spinner->get_allocated_width(), size);
      EXPECT_EQ(spinner->get_allocated_height(), size);
    }
    EXPECT_GT(pixelsOf(draw(*large, scale), 0x3B82F6), 40 * scale * scale);
    EXPECT_GT(pixelsOf(draw(*servers, scale), 0x3B82F6), 30 * scale * scale);
    EXPECT_GT(pixelsOf(draw(*inButton, scale), 0xFFFFFF), 10 * scale * scale);
  }
  EXPECT_FALSE(svgLoaderMapped()) << "drawing the first screens loaded GTK's SVG loader";
}

}  // namespace
}  // namespace qm
