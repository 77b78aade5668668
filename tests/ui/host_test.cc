// The real program under the test's X server: window, title bar rule, single instance.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using test::AppProcess;

class HostTest : public test::LoopTest {
 protected:
  std::map<std::string, std::string> env() {
    return {{"XDG_RUNTIME_DIR", runtime_.path()}, {"HOME", home_.path()}, {"XDG_CONFIG_HOME", home_ / "config"}};
  }
  test::TempDir runtime_;
  test::TempDir home_;
};

TEST_F(HostTest, WindowIsCentred420x580WithItsTitleAndMinimum) {
  AppProcess app({}, env());
  auto xid = app.waitForFirstFrame(ctx_);
  ASSERT_TRUE(xid);
  auto g = test::windowGeometry(*xid);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->viewable);
  EXPECT_EQ(g->width, 420);
  EXPECT_EQ(g->height, 580);
  // Centred on the 1280 × 1024 screen of the test server.
  EXPECT_EQ(g->x, (1280 - 420) / 2);
  EXPECT_EQ(g->y, (1024 - 580) / 2);
  EXPECT_NE(test::windowProperty(*xid, "_NET_WM_NAME").find("\"Quenmarrow\""), std::string::npos);
  EXPECT_NE(test::windowProperty(*xid, "WM_NORMAL_HINTS").find("minimum size: 380 by 520"), std::string::npos);
}

TEST_F(HostTest, PlainTitleUnderAnotherWindowManagerHeaderBarUnderGnomeShell) {
  struct Case {
    const char* wmName;
    bool clientSideDecorations;
  };
  for (Case c : {Case{"Openbox", false}, Case{"GNOME Shell", true}}) {
    GError* err = nullptr;
    const char* argv[] = {QM_FAKES_DIR "/fake_wm.py", c.wmName, nullptr};
    GSubprocess* wm = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), &err);
    ASSERT_TRUE(wm) << (err ? err->message : "");
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(wm));
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    ASSERT_STREQ(line, "ready");
    g_free(line);
    {
      AppProcess app({}, env());
      auto xid = app.waitForFirstFrame(ctx_);
      ASSERT_TRUE(xid) << c.wmName;
      // A header bar means GTK draws its own frame and asks the window manager for none.
      bool csd = test::windowProperty(*xid, "_GTK_FRAME_EXTENTS").find("=") != std::string::npos ||
                 test::windowProperty(*xid, "_MOTIF_WM_HINTS").find("0x2") != std::string::npos;
      EXPECT_EQ(csd, c.clientSideDecorations) << c.wmName;
    }
    g_output_stream_close(g_subprocess_get_stdin_pipe(wm), nullptr, nullptr);
    g_subprocess_wait(wm, nullptr, nullptr);
    g_object_unref(out);
    g_object_unref(wm);
  }
}

TEST_F(HostTest, SecondStartFocusesTheFirstAndEndsWithoutAWindow) {
  test::commandOutput({"xdotool", "mousemove", "0", "0"});  // no focus by pointer position
  AppProcess first({}, env());
  auto xid = first.waitForFirstFrame(ctx_);
  ASSERT_TRUE(xid);
  test::commandOutput({"xdotool", "windowfocus", "--sync", "0"});
  AppProcess second({"--autostart"}, env());
  EXPECT_EQ(second.waitForExit(ctx_), std::optional<int>(0));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(waitUntil([&] { return test::commandOutput({"xdotool", "getwindowfocus"}) == std::to_string(*xid) + "\n"; }, 5000));
}

TEST_F(HostTest, TenStartsAtOnceLeaveExactlyOneProcess) {
  std::vector<std::unique_ptr<AppProcess>> apps;
  for (int i = 0; i < 10; ++i) apps.push_back(std::make_unique<AppProcess>(std::vector<std::string>{}, env()));
  // Every newcomer ends; the instance keeps running. Wait for nine ends, whichever they are.
  int exitedZero = 0;
  for (gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC; g_get_monotonic_time() < deadline;) {
    int ended = 0;
    for (auto& a : apps) ended += a->running() ? 0 : 1;
    if (ended >= 9) break;
    g_usleep(20000);
  }
  for (auto& a : apps) {
    if (a->running()) continue;
    auto code = a->waitForExit(ctx_, 1000);
    if (code && *code == 0) ++exitedZero;
  }
  int running = 0;
  for (auto& a : apps) running += a->running() ? 1 : 0;
  EXPECT_EQ(running, 1);
  EXPECT_EQ(exitedZero, 9);
}

TEST_F(HostTest, ClosingWithoutATrayEndsTheProgramWithExitCodeZero) {
  AppProcess app({}, env());
  auto xid = app.waitForFirstFrame(ctx_);
  ASSERT_TRUE(xid);
  ASSERT_TRUE(test::sendDeleteWindow(*xid));
  EXPECT_EQ(app.waitForExit(ctx_), std::optional<int>(0));
}

}  // namespace
}  // namespace qm
