#include "app/services/config_rewrite.h"

#include "base/route_script.h"

namespace qm::config_rewrite {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trimmedView(std::string_view s) {
  auto b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

}  // namespace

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
  size_t pos = 0;
  while (true) {
    size_t nl = config.find('\n', pos);
    // A carriage return before the line feed stays part of the line.
    std::string_view line = config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view key = trimmedView(line);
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
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto end = out.find_last_not_of(kWhitespace);
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

}  // namespace qm::config_rewrite
