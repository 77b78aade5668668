/*
 * Turns a client's route script into the canonical script root keeps, and answers two questions
 * about routes. The text is parsed into a BypassRoutes, rewritten in place by canonicalize and
 * printed again, so the result is built from parsed values, not copied from the input. The
 * comparison and the gateway check work only on their arguments.
 */
#include "helpers/route_copies.h"

#include <cstdint>

#include "base/text.h"

namespace qm::helpers {

void canonicalize(net::BypassRoutes& routes) {
  for (net::Ipv4Prefix& network : routes.networks) {
    network = net::networkOf(network);
    network.lengthGiven = true;
  }
}

net::BypassRoutes clientRoutes(std::string_view clientScript, net::RouteVerb verb) {
  net::BypassRoutes routes = net::parseRouteScript(clientScript, verb);
  canonicalize(routes);
  return routes;
}

std::string rootRouteScript(std::string_view clientScript, net::RouteVerb verb) {
  return net::routeScriptText(clientRoutes(clientScript, verb), verb);
}

bool undoes(const net::BypassRoutes& preDown, const net::BypassRoutes& postUp) {
  // With no networks on one side the gateway and device are not compared: two empty sets match, an
  // empty one never matches one with routes.
  if (preDown.networks.empty() || postUp.networks.empty()) return preDown.networks.empty() == postUp.networks.empty();
  return preDown.via == postUp.via && preDown.networks == postUp.networks;
}

bool onLinkThrough(std::string_view procRoute, net::Ipv4 gateway, std::string_view device) {
  // "Iface Destination Gateway Flags RefCnt Use Metric Mask …", addresses as the kernel holds
  // them (little-endian hex on every machine this runs on).
  auto hex = [](std::string_view word, unsigned long& out) {
    if (word.empty() || word.size() > 8) return false;
    out = 0;
    for (char c : word) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned long>(d);
    }
    return true;
  };
  auto hostOrder = [](unsigned long v) {
    // Reverses the four bytes: the text 0000A8C0 becomes 0xC0A80000, which is 192.168.0.0.
    return static_cast<std::uint32_t>(((v & 0xff) << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) | ((v >> 24) & 0xff));
  };
  constexpr unsigned long kUp = 0x1, kGateway = 0x2;
  text::LineReader lines(procRoute);
  std::string_view line;
  lines.next(line);  // the heading
  while (lines.next(line)) {
    std::string_view words[8];
    std::size_t n = 0;
    // Stops at the eighth word, the mask; trailing blanks add no empty word.
    for (std::size_t pos = 0; n < 8 && pos < line.size();) {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      const std::size_t end = line.find_first_of(" \t", pos);
      if (pos < line.size()) words[n++] = line.substr(pos, end == std::string_view::npos ? line.size() - pos : end - pos);
      pos = end == std::string_view::npos ? line.size() : end;
    }
    unsigned long destination = 0, flags = 0, mask = 0;
    if (n < 8 || words[0] != device || !hex(words[1], destination) || !hex(words[3], flags) || !hex(words[7], mask))
      continue;
    // A zero mask with destination 0 would match every gateway, so a default route must not count.
    if (!(flags & kUp) || (flags & kGateway) || mask == 0) continue;
    if ((gateway.bits & hostOrder(mask)) == hostOrder(destination)) return true;
  }
  return false;
}

}  // namespace qm::helpers
