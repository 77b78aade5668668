#pragma once

#include <string>

#include "platform/tray/tray_facility.h"

namespace qm {

// The tray facility of this desktop session, resolving asset paths against `assetsDir`
// (data/assets beside the program). It lives as long as the process.
TrayFacility* createTrayFacility(const std::string& assetsDir);

}  // namespace qm
