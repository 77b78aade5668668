// Where the control server is.
#pragma once

#include <string>

namespace qm {

// The control-server base URL (…/api/v1): the build setting, or QUENMARROW_API_URL when it is
// set and not empty (development and tests only).
std::string apiBaseUrl();

}  // namespace qm
