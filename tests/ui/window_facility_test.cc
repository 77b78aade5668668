// The window facility on a real GTK window: it never maps the window before the application's
// content is in place, whatever asks for it first.
#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/window/gtk_window_facility.h"
#include "tests/support/session_bus.h"

namespace qm {
namespace {

// A view whose content arrives when the test says so, as the first screen does at start-up.
class LateContentView : public ViewHost {
 public:
  Gtk::Overlay& overlay() override { return _overlay; }
  void setContent(Gtk::Widget& content) override {
    _overlay.add(content);
    _hasContent = true;
    auto waiting = std::move(_waiting);
    for (auto& cb : waiting) cb();
  }
  bool hasContent() const override { return _hasContent; }
  void whenContentReady(std::function<void()> callback) override {
    if (_hasContent)
      callback();
    else
      _waiting.push_back(std::move(callback));
  }
  void whenFirstFrameShown(std::function<void()>) override {}  // the window facility never asks
  Gtk::Window* window() override { return nullptr; }
  std::string assetsPath() const override { return {}; }

 private:
  Gtk::Overlay _overlay;
  bool _hasContent = false;
  std::vector<std::function<void()>> _waiting;
};

class WindowFacilityTest : public test::DefaultContextLoopTest {
 protected:
  void SetUp() override {
    DefaultContextLoopTest::SetUp();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Gtk::Main::init_gtkmm_internals();
    window.add(view.overlay());
  }
  Gtk::Window window;
  LateContentView view;
  Gtk::Label content{"content"};
};

TEST_F(WindowFacilityTest, NothingMapsTheWindowBeforeItsContentIsInPlace) {
  // Each way a window can be asked for before the first screen exists: the start-up's own
  // show, and a second start's "focus" (show, then focus).
  const std::vector<std::vector<std::string>> orders = {{"show"}, {"focus"}, {"show", "focus"}, {"focus", "show"}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.front() + (order.size() > 1 ? "+" + order.back() : ""));
    Gtk::Window w;
    LateContentView v;
    Gtk::Label label{"content"};
    w.add(v.overlay());
    GtkWindowFacility facility(w, &v);
    for (const auto& step : order) ASSERT_TRUE(run(step == "show" ? facility.show() : facility.focus()));
    EXPECT_FALSE(w.get_visible());
    EXPECT_FALSE(w.get_mapped());

    v.setContent(label);
    EXPECT_TRUE(w.get_visible()) << "the window comes with its content";
    EXPECT_TRUE(waitUntil([&] { return w.get_mapped(); }, 5000));
    w.hide();
  }
}

TEST_F(WindowFacilityTest, WithContentInPlaceShowAndFocusActAtOnce) {
  GtkWindowFacility facility(window, &view);
  view.setContent(content);
  ASSERT_TRUE(run(facility.focus()));
  EXPECT_TRUE(window.get_visible());
  ASSERT_TRUE(run(facility.hide()));
  EXPECT_FALSE(window.get_visible());
  ASSERT_TRUE(run(facility.show()));
  EXPECT_TRUE(window.get_visible());
}

}  // namespace
}  // namespace qm
