// Root's copies of the client's route scripts: read back in the client's exact layout and
// written anew from what was read, so the shell that runs them as root sees nothing but routes.
#pragma once

#include <string>
#include <string_view>

#include "base/route_script.h"

namespace qm::helpers {

// The script root keeps for `clientScript`: every network in its canonical "a.b.c.d/len" form
// with host bits cleared (the kernel refuses a route with host bits). Throws
// net::RouteScriptRefused when the client's script is not in the client's layout.
std::string rootRouteScript(std::string_view clientScript, net::RouteVerb verb);

}  // namespace qm::helpers
