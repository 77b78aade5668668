#include "platform/tray/tray_registration.h"

namespace qm {

// Replaced by the StatusNotifierItem tray; until then no tray is available, which start-up
// and the close guard treat like a desktop without a tray.
TrayFacility* createTrayFacility(const std::string&) { return nullptr; }

}  // namespace qm
