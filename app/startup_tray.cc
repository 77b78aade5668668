#include "app/startup_tray.h"

#include "app/services/tray_service.h"

namespace qm::app {

Task<void> startTray() {
  // The caller drops any failure: without a tray the application simply runs without one.
  co_await TrayService::instance().init();
}

}  // namespace qm::app
