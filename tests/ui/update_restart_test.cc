// The restart after an update, with the real program: the old process ends with exit code 0,
// and the new one runs without the old arguments and is the single running instance.
#include <gdk/gdkx.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using test::AppProcess;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> splitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The processes of the program whose environment names this test's runtime directory.
std::vector<int> programProcesses(const std::string& runtimeDir) {
  const std::string program = std::filesystem::canonical(std::string(QM_BINARY_DIR) + "/quenmarrow_vpn");
  const std::string marker = "XDG_RUNTIME_DIR=" + runtimeDir;
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
    for (const auto& var : splitAtNul(readWhole(entry.path() / "environ")))
      if (var == marker) pids.push_back(std::stoi(name));
  }
  return pids;
}

bool alive(int pid) {
  // A zombie has ended already, whoever reaps it.
  const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// Counts the windows mapped anywhere on the screen, as the X server reports them to whoever
// listens on the root window. GDK reads those reports on the global default context.
class ScreenMapWatch {
 public:
  ScreenMapWatch() : _root(gdk_get_default_root_window()) {
    gdk_window_set_events(_root, GdkEventMask(gdk_window_get_events(_root) | GDK_SUBSTRUCTURE_MASK));
    gdk_window_add_filter(_root, &ScreenMapWatch::filter, &_maps);
    // The selection is in place before anyone looks at the screen.
    gdk_display_sync(gdk_window_get_display(_root));
  }
  ~ScreenMapWatch() { gdk_window_remove_filter(_root, &ScreenMapWatch::filter, &_maps); }
  ScreenMapWatch(const ScreenMapWatch&) = delete;
  ScreenMapWatch& operator=(const ScreenMapWatch&) = delete;
  int count() const { return _maps; }

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer maps) {
    if (static_cast<XEvent*>(xevent)->type == MapNotify) ++*static_cast<int*>(maps);
    return GDK_FILTER_CONTINUE;
  }
  GdkWindow* _root;
  int _maps = 0;
};

class UpdateRestartProgramTest : public test::LoopTest {
 protected:
  void TearDown() override {
    // The restarted process is no child of this one: end it by its id.
    if (_restarted > 0 && alive(_restarted)) {
      test::ProcessEndWatch end(_restarted, _ctx);
      kill(_restarted, SIGTERM);
      EXPECT_TRUE(waitUntil([&] { return end.ended(); }, 5000)) << "the restarted process outlived SIGTERM";
    }
    LoopTest::TearDown();
  }
  std::map<std::string, std::string> env() {
    return {{"XDG_RUNTIME_DIR", _runtime.path()},
            {"HOME", _home.path()},
            {"XDG_CONFIG_HOME", _home / "config"},
            {"QUENMARROW_API_URL", "http://127.0.0.1:9/api/v1"}};
  }
  test::TempDir _runtime;
  test::TempDir _home;
  int _restarted = -1;
};

TEST_F(UpdateRestartProgramTest, ComesBackWithoutAutostartAsTheSingleRunningInstance) {
  if (!QM_TEST_HOOKS) GTEST_SKIP() << "the timed restart exists only in builds for tests";
  auto withRestart = env();
  withRestart["QUENMARROW_TEST_RESTART_AFTER_MS"] = "1500";
  AppProcess first({"--autostart", "--other"}, withRestart);
  ASSERT_TRUE(first.waitForFirstFrame(_ctx)) << "the first process never showed its window";
  EXPECT_EQ(first.waitForExit(_ctx, 15000), std::optional<int>(0));

  // The new process: started by the old one, so it carries the same environment. The old one
  // ends only after the start returned, and that was after the new program's exec.
  const auto pids = programProcesses(_runtime.path());
  ASSERT_EQ(pids.size(), 1u) << "no restarted process, or more than one";
  _restarted = pids[0];
  const auto args = splitAtNul(readWhole("/proc/" + std::to_string(_restarted) + "/cmdline"));
  ASSERT_EQ(args.size(), 1u) << "arguments of the old process are not passed on";
  EXPECT_EQ(std::filesystem::canonical(args[0]), std::filesystem::canonical(std::string(QM_BINARY_DIR) + "/quenmarrow_vpn"));

  // It shows its window, as any start without --autostart does. It has no ready descriptor: look
  // again each time a window on the screen is mapped.
  std::string windows;
  ScreenMapWatch maps;
  int looked = -1;
  EXPECT_TRUE(waitUntilAlso(g_main_context_default(), [&] {
    if (maps.count() != looked) {
      looked = maps.count();
      windows = test::commandOutput({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(_restarted)});
    }
    return !windows.empty();
  }, 10000)) << "the restarted process shows no window";

  // It holds the guard: a further start hands it "focus" and ends with 0, showing nothing.
  AppProcess third({}, env());
  EXPECT_FALSE(third.waitForFirstFrame(_ctx, 10000));
  EXPECT_EQ(third.waitForExit(_ctx, 10000), std::optional<int>(0));
  EXPECT_TRUE(alive(_restarted));
}

}  // namespace
}  // namespace qm
