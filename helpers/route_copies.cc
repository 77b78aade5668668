#include "helpers/route_copies.h"

namespace qm::helpers {

std::string rootRouteScript(std::string_view clientScript, net::RouteVerb verb) {
  net::BypassRoutes routes = net::parseRouteScript(clientScript, verb);
  for (net::Ipv4Prefix& network : routes.networks) {
    network = net::networkOf(network);
    network.lengthGiven = true;
  }
  return net::routeScriptText(routes, verb);
}

}  // namespace qm::helpers
