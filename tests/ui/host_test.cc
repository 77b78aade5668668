// The real program under the test's X server: window, title bar rule, single instance.
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using test::AppProcess;

// An X server of the test's own, the display of everything the test starts while it lives.
// What a test does to its screen (a window manager's name on the root window, the input focus)
// then never meets the windows of tests running beside it, nor theirs its own.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << g_strerror(errno);
      return;
    }
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_take_fd(launcher, fds[1], 3);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset", nullptr};
    GError* err = nullptr;
    _server = g_subprocess_launcher_spawnv(launcher, argv, &err);
    g_object_unref(launcher);
    GInputStream* pipe = g_unix_input_stream_new(fds[0], TRUE);
    if (!_server) {
      ADD_FAILURE() << "Xvfb: " << err->message;
      g_error_free(err);
    } else {
      // Xvfb writes its display number once it takes clients; the end of the pipe comes if it fails.
      GDataInputStream* lines = g_data_input_stream_new(pipe);
      gchar* number = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
      if (number && *number)
        _name = std::string(":") + number;
      else
        ADD_FAILURE() << "Xvfb gave no display number";
      g_free(number);
      g_object_unref(lines);
    }
    g_object_unref(pipe);
    if (_name.empty()) return;
    if (const char* old = g_getenv("DISPLAY")) _old = old;
    g_setenv("DISPLAY", _name.c_str(), TRUE);
  }
  ~PrivateDisplay() {
    if (_old)
      g_setenv("DISPLAY", _old->c_str(), TRUE);
    else if (!_name.empty())
      g_unsetenv("DISPLAY");
    if (_server) {
      g_subprocess_send_signal(_server, SIGTERM);
      g_subprocess_wait(_server, nullptr, nullptr);
      g_object_unref(_server);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  bool ready() const { return !_name.empty(); }

 private:
  GSubprocess* _server = nullptr;
  std::string _name;
  std::optional<std::string> _old;
};

class HostTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_TRUE(_display.ready());
  }
  std::map<std::string, std::string> env() {
    return {{"XDG_RUNTIME_DIR", _runtime.path()}, {"HOME", _home.path()}, {"XDG_CONFIG_HOME", _home / "config"}};
  }
  PrivateDisplay _display;
  test::TempDir _runtime;
  test::TempDir _home;
};

TEST_F(HostTest, WindowIsCentred420x580WithItsTitleAndMinimum) {
  AppProcess app({}, env());
  auto xid = app.waitForFirstFrame(_ctx);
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
      auto xid = app.waitForFirstFrame(_ctx);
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
  auto xid = first.waitForFirstFrame(_ctx);
  ASSERT_TRUE(xid);
  test::commandOutput({"xdotool", "windowfocus", "--sync", "0"});
  AppProcess second({"--autostart"}, env());
  EXPECT_EQ(second.waitForExit(_ctx), std::optional<int>(0));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(waitUntil([&] { return test::commandOutput({"xdotool", "getwindowfocus"}) == std::to_string(*xid) + "\n"; }, 5000));
}

TEST_F(HostTest, TenStartsAtOnceLeaveExactlyOneProcess) {
  std::vector<std::unique_ptr<AppProcess>> apps;
  std::vector<std::unique_ptr<test::ProcessEndWatch>> ends;
  for (int i = 0; i < 10; ++i) {
    apps.push_back(std::make_unique<AppProcess>(std::vector<std::string>{}, env()));
    ends.push_back(std::make_unique<test::ProcessEndWatch>(apps.back()->pid(), _ctx));
  }
  // Every newcomer ends; the instance keeps running. Wait for nine ends, whichever they are.
  auto ended = [&] {
    int n = 0;
    for (auto& e : ends) n += e->ended() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return ended() >= 9; }, 30000)) << ended() << " of the ten ended";
  int exitedZero = 0;
  for (size_t i = 0; i < apps.size(); ++i) {
    if (!ends[i]->ended()) continue;
    auto code = apps[i]->waitForExit(_ctx, 5000);
    if (code && *code == 0) ++exitedZero;
  }
  int running = 0;
  for (auto& a : apps) running += a->running() ? 1 : 0;
  EXPECT_EQ(running, 1);
  EXPECT_EQ(exitedZero, 9);
}

TEST_F(HostTest, ClosingWithoutATrayEndsTheProgramWithExitCodeZero) {
  AppProcess app({}, env());
  auto xid = app.waitForFirstFrame(_ctx);
  ASSERT_TRUE(xid);
  ASSERT_TRUE(test::sendDeleteWindow(*xid));
  EXPECT_EQ(app.waitForExit(_ctx), std::optional<int>(0));
}

}  // namespace
}  // namespace qm
