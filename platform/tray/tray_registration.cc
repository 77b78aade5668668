#include "platform/tray/tray_registration.h"

#include "platform/tray/sni_tray.h"

namespace qm {

TrayFacility* createTrayFacility(const std::string& assetsDir) {
  // Lives as long as the process: the tray icon goes away with it.
  return new SniTray(assetsDir);
}

}  // namespace qm
