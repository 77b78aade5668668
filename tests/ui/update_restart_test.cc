// The restart after an update, with the real program: the old process ends with exit code 0,
// and the new one runs without the old arguments and is the single running instance.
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

class UpdateRestartProgramTest : public test::LoopTest {
 protected:
  void TearDown() override {
    // The restarted process is no child of this one: end it by its id.
    if (restarted_ > 0 && alive(restarted_)) {
      kill(restarted_, SIGTERM);
      for (int i = 0; i < 100 && alive(restarted_); ++i) spin(50);
    }
    LoopTest::TearDown();
  }
  std::map<std::string, std::string> env() {
    return {{"XDG_RUNTIME_DIR", runtime_.path()},
            {"HOME", home_.path()},
            {"XDG_CONFIG_HOME", home_ / "config"},
            {"QUENMARROW_API_URL", "http://127.0.0.1:9/api/v1"}};
  }
  test::TempDir runtime_;
  test::TempDir home_;
  int restarted_ = -1;
};

TEST_F(UpdateRestartProgramTest, ComesBackWithoutAutostartAsTheSingleRunningInstance) {
  auto withRestart = env();
  withRestart["QUENMARROW_TEST_RESTART_AFTER_MS"] = "1500";
  AppProcess first({"--autostart", "--other"}, withRestart);
  ASSERT_TRUE(first.waitForFirstFrame(ctx_)) << "the first process never showed its window";
  EXPECT_EQ(first.waitForExit(ctx_, 15000), std::optional<int>(0));

  // The new process: started by the old one, so it carries the same environment.
  for (int i = 0; i < 200; ++i) {
    auto pids = programProcesses(runtime_.path());
    if (!pids.empty()) {
      ASSERT_EQ(pids.size(), 1u);
      restarted_ = pids[0];
      break;
    }
    spin(50);
  }
  ASSERT_GT(restarted_, 0) << "no restarted process";
  const auto args = splitAtNul(readWhole("/proc/" + std::to_string(restarted_) + "/cmdline"));
  ASSERT_EQ(args.size(), 1u) << "arguments of the old process are not passed on";
  EXPECT_EQ(std::filesystem::canonical(args[0]), std::filesystem::canonical(std::string(QM_BINARY_DIR) + "/quenmarrow_vpn"));

  // It shows its window, as any start without --autostart does.
  std::string windows;
  for (int i = 0; i < 200 && windows.empty(); ++i) {
    windows = test::commandOutput({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(restarted_)});
    if (windows.empty()) spin(50);
  }
  EXPECT_FALSE(windows.empty()) << "the restarted process shows no window";

  // It holds the guard: a further start hands it "focus" and ends with 0, showing nothing.
  AppProcess third({}, env());
  EXPECT_FALSE(third.waitForFirstFrame(ctx_, 10000));
  EXPECT_EQ(third.waitForExit(ctx_, 10000), std::optional<int>(0));
  EXPECT_TRUE(alive(restarted_));
}

}  // namespace
}  // namespace qm
