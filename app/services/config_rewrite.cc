#include "app/services/config_rewrite.h"

#include "base/route_script.h"
#include "base/text.h"

namespace qm::config_rewrite {
bool isWellFormedBypassEntry(std::string_view entry) { return net::parseIpv4Prefix(entry).has_value(); }

RouteScripts buildRouteScripts(const std::vector<std::string>& bypass, const std::optional<net::DefaultRoute>& via) {
  net::BypassRoutes routes;
  if (via) {
    routes.via = *via;
    routes.networks.reserve(bypass.size());
    for (const auto& e : bypass)
      if (auto prefix = net::parseIpv4Prefix(e)) routes.networks.push_back(net::networkOf(*prefix));
  }
  return RouteScripts{net::routeScriptText(routes, net::RouteVerb::Add), net::routeScriptText(routes, net::RouteVerb::Del),
                      !routes.networks.empty()};
}

std::string rewriteConfigText(std::string_view config, bool bypassGiven, std::string_view postUpPath,
                              std::string_view preDownPath) {
  std::string out;
  out.reserve(config.size() + postUpPath.size() + preDownPath.size() + 64);
  bool hooksAdded = false;
  // A carriage return before the line feed stays part of the line. Blank lines at the end go
  // with the white space trimmed below.
  text::LineReader lines(config);
  for (std::string_view line; lines.next(line);) {
    std::string_view key = text::trimmed(line);
    if (key == "[Interface]") {
      out.append(line).append("\n");
      if (!hooksAdded) {
        out.append("PostUp = ").append(postUpPath).append("\n");
        out.append("PreDown = ").append(preDownPath).append("\n");
        hooksAdded = true;
      }
    } else if (bypassGiven && key.starts_with("AllowedIPs")) {
      // The bypass routes carve their ranges out of a tunnel that carries all of IPv4.
      out.append("AllowedIPs = 0.0.0.0/0\n");
    } else {
      out.append(line).append("\n");
    }
  }
  auto end = out.find_last_not_of(text::kWhitespace);
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

}  // namespace qm::config_rewrite
