// Root's copies of the client's route scripts and the routes they stand for. The copies keep
// the client's layout (base/route_script.h) and are root's record of the bypass routes: PostUp
// what the up adds, PreDown what the down removes, always the same routes through the same
// gateway and device, so the undo is exactly what was done.
#pragma once

#include <string>
#include <string_view>

#include "base/route_script.h"

namespace qm::helpers {

// Every network in its canonical form: host bits cleared, the length written.
void canonicalize(net::BypassRoutes& routes);

// The routes of a client's script, every network in its canonical "a.b.c.d/len" form with host
// bits cleared (the kernel refuses a route with host bits). Throws net::RouteScriptRefused when
// the script is not in the client's layout.
net::BypassRoutes clientRoutes(std::string_view clientScript, net::RouteVerb verb);

// The script root keeps for `clientScript`: clientRoutes written out again.
std::string rootRouteScript(std::string_view clientScript, net::RouteVerb verb);

// Whether `preDown` removes exactly what `postUp` adds: the same networks in the same order
// through the same gateway and device. A script without routes undoes one without routes.
bool undoes(const net::BypassRoutes& preDown, const net::BypassRoutes& postUp);

// Whether `gateway` lies on a network the kernel reaches directly through `device`: a route
// without a gateway on that device in /proc/net/route's text. Only such a gateway can carry
// "route add … via gateway dev device".
bool onLinkThrough(std::string_view procRoute, net::Ipv4 gateway, std::string_view device);

}  // namespace qm::helpers
