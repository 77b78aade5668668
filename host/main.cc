#include "app/cli/command_runner.h"
#include "app/main.h"
#include "host/my_application.h"
#include "platform/async/spawn.h"
#include "platform/ui/theme.h"
#include "platform/view/view_host.h"

int main(int argc, char** argv) {
  // A command (status, connect, …) runs without a window or a display and ends here; no
  // command starts the window as ever.
  if (const std::optional<int> status = qm::cli::runCommandLine(argc, argv)) return *status;
  qm::theme::preferDarkFromTheStart();
  qm::setAppEntry(&qm::app::start);
  g_autoptr(MyApplication) app = my_application_new();
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  // The loop has ended, so no coroutine runs: work still waiting ends here, while the
  // application and its windows that it may be waiting on still exist.
  qm::destroySpawnedTasks();
  return status;
}
