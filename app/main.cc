#include "app/main.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/app_root.h"
#include "app/cli/command_service.h"
#include "app/close_guard.h"
#include "app/lasting_work.h"
#include "app/process_exit.h"
#include "app/services/bypass_launcher.h"
#include "app/services/update_service.h"
#include "app/single_instance.h"
#include "app/startup_tray.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/async/async_event.h"
#include "platform/platform.h"
#include "platform/preferences/json_preferences_store.h"
#include "platform/system/system_paths.h"
#include "platform/view/view_host.h"
#include "platform/window/window_facility.h"

namespace qm::app {

bool autostartRequested(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--autostart") != arguments.end();
}

namespace {

Task<void> showAndFocus() {
  if (auto* w = Platform::get().window()) {
    co_await w->show();
    co_await w->focus();
  }
}

// Until the first frame of the first screen is on screen (at once without a view).
Task<void> firstFrameShown() {
  auto* host = ViewHost::current();
  if (!host) co_return;
  auto shown = std::make_shared<AsyncEvent>();
  host->whenFirstFrameShown([shown] { shown->set(); });
  co_await *shown;
}

}  // namespace

Task<void> main(std::vector<std::string> arguments) {
  // Before anything touches a preference: the store settles where each key lives at its
  // first use.
  JsonPreferencesStore::setProcessSecretKeys(&ApiService::isSecretPreference);
  const bool autostart = autostartRequested(arguments);

  SingleInstanceOptions guardOptions;
  guardOptions.socketPath = defaultInstanceSocketPath();
  guardOptions.onFocus = [] { lastingWork().spawn(showAndFocus()); };
  guardOptions.onCommand = cli::commandHandler();
  if (!co_await ensureSingleInstance(guardOptions)) {
    endProcess();
    co_return;
  }

  WindowFacility* window = Platform::get().window();
  if (window) {
    co_await window->ensureInitialized();
    WindowOptions options;
    options.normalTitleBar = true;
    options.width = 420;
    options.height = 580;
    options.center = true;
    options.minWidth = 380;
    options.minHeight = 520;
    options.title = "Quenmarrow";
    co_await window->waitUntilReadyToShow(options);
    co_await window->setPreventClose(true);
    window->addListener(&closeGuard());
    co_await window->show();
  }

  runAppRoot(autostart);
  restartAfterStartupIfRequested();

  // The tray is no part of the first screen: it comes up once that screen is on screen, so
  // its bus traffic and icon work never hold up the first frame. Until it is up, closing the
  // window ends the application, as it does wherever no tray can be set up.
  co_await firstFrameShown();
  try {
    co_await startTray();
  } catch (...) {
    // The application runs without a usable tray; closing the window then ends it.
  }
}

// The start-up is the application's own work, as long-lived as the process.
void start(std::vector<std::string> arguments) { lastingWork().spawn(main(std::move(arguments))); }

}  // namespace qm::app
