// The real program as a child process under the test's display, for tests that look at it
// from outside: its first frame, its window (through X), its exit code.
#pragma once

#include <gio/gio.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loop_fixture.h"

namespace qm::test {

class AppProcess {
 public:
  // Starts build/<preset>/quenmarrow_vpn with `args`. `env` entries are added to (or replace)
  // the test's environment; an empty value removes the variable.
  AppProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Iterates `ctx` until the program reported its first frame; gives the window's X id.
  std::optional<unsigned long> waitForFirstFrame(GMainContext* ctx, unsigned ms = 15000);
  // Iterates `ctx` until the program ended; gives its exit code.
  std::optional<int> waitForExit(GMainContext* ctx, unsigned ms = 15000);
  bool running() const;
  int pid() const;
  void terminate();

 private:
  GSubprocess* _proc = nullptr;
  int _readyFd = -1;
  std::string _readyText;
};

// X helpers over the stock tools (xwininfo, xprop, xdotool).
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};
std::optional<WindowGeometry> windowGeometry(unsigned long xid);
std::string windowProperty(unsigned long xid, const std::string& property);
// Runs a command synchronously and gives its standard output (tests only).
std::string commandOutput(const std::vector<std::string>& argv, int* exitCode = nullptr);
// Sends the desktop's close command (WM_DELETE_WINDOW) to a window.
bool sendDeleteWindow(unsigned long xid);

}  // namespace qm::test
