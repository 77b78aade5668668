#include "base/route_script.h"

#include "base/text.h"

namespace qm::net {
namespace {

constexpr std::string_view kFirstLine = "#!/bin/bash";
constexpr std::string_view kBlockOpen = "ip -4 -force -batch - <<'BATCH'";
constexpr std::string_view kBlockClose = "BATCH";
constexpr std::string_view kLastLine = "exit 0";

[[noreturn]] void refuse(std::size_t lineNumber, const char* reason) {
  throw RouteScriptRefused("line " + std::to_string(lineNumber) + ": " + reason);
}

// Splits off the next word of a route line: up to the next single space, or the rest.
std::string_view nextWord(std::string_view& rest) {
  std::size_t space = rest.find(' ');
  std::string_view word = rest.substr(0, space);
  rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  return word;
}

}  // namespace

std::string_view verbWord(RouteVerb verb) { return verb == RouteVerb::Add ? "add" : "del"; }

void appendRouteLines(std::string& out, const BypassRoutes& routes, RouteVerb verb) {
  std::string tail = " via ";
  appendIpv4(tail, routes.via.gateway);
  tail.append(" dev ").append(routes.via.device).push_back('\n');
  const std::string_view head = verb == RouteVerb::Add ? "route add " : "route del ";
  out.reserve(out.size() + routes.networks.size() * (head.size() + 18 + tail.size()));
  for (const Ipv4Prefix& network : routes.networks) {
    out.append(head);
    appendIpv4Prefix(out, network);
    out.append(tail);
  }
}

std::string routeScriptText(const BypassRoutes& routes, RouteVerb verb) {
  std::string out;
  out.append(kFirstLine).push_back('\n');
  if (!routes.networks.empty()) {
    out.append(kBlockOpen).push_back('\n');
    appendRouteLines(out, routes, verb);
    out.append(kBlockClose).push_back('\n');
  }
  out.append(kLastLine).push_back('\n');
  return out;
}

BypassRoutes parseRouteScript(std::string_view text, RouteVerb verb) {
  if (text.empty() || text.back() != '\n') throw RouteScriptRefused("does not end with a line feed");
  BypassRoutes routes;
  text::LineReader lines(text);
  auto nextLine = [&]() -> std::optional<std::string_view> {
    std::string_view line;
    if (!lines.next(line)) return std::nullopt;
    return line;
  };
  if (nextLine() != kFirstLine) refuse(1, "not the expected first line");
  std::optional<std::string_view> line = nextLine();
  if (!line) throw RouteScriptRefused("too short");
  if (*line == kLastLine) {
    if (nextLine()) refuse(lines.number(), "a line after the last line");
    return routes;
  }
  if (*line != kBlockOpen) refuse(lines.number(), "not the opening line of the route block");
  const std::string_view verbText = verbWord(verb);
  bool first = true;
  while (true) {
    line = nextLine();
    if (!line) throw RouteScriptRefused("route block without its closing line");
    if (*line == kBlockClose) break;
    // Exactly "route <verb> <network> via <gateway> dev <name>", single spaces.
    std::string_view rest = *line;
    std::optional<Ipv4Prefix> network;
    std::optional<Ipv4> gateway;
    std::string_view device;
    bool shaped = nextWord(rest) == "route" && nextWord(rest) == verbText &&
                  (network = parseIpv4Prefix(nextWord(rest))) && nextWord(rest) == "via" &&
                  (gateway = parseIpv4(nextWord(rest))) && nextWord(rest) == "dev";
    if (shaped) {
      device = rest;
      shaped = isInterfaceName(device);
    }
    if (!shaped) refuse(lines.number(), "not a route line of the expected form");
    if (first) {
      routes.via = DefaultRoute{*gateway, std::string(device)};
      first = false;
    } else if (routes.via.gateway != *gateway || routes.via.device != device) {
      refuse(lines.number(), "a gateway or device other than the first route's");
    }
    routes.networks.push_back(*network);
  }
  if (first) refuse(lines.number(), "route block without routes");
  if (nextLine() != kLastLine) refuse(lines.number(), "not the expected last line");
  if (nextLine()) refuse(lines.number(), "a line after the last line");
  return routes;
}

}  // namespace qm::net
