/*
 * Writes a route script and reads the same layout back, with the fixed lines of both sides taken
 * from the constants below. The writer moves through numbered stages, giving the head, the routes
 * in pieces and then the last line. The reader is a matching state machine that takes one line at
 * a time and throws at the first deviation. Its finish() comes once, after the last line, because
 * it moves the collected routes out.
 */
#include "base/route_script.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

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
  // Two spaces in a row give an empty word, which matches no keyword; once the text is used up,
  // further calls return empty words too.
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

std::string_view RouteScriptWriter::next() {
  constexpr std::size_t kRoutesPerPiece = 4096;
  const bool block = !_routes->networks.empty();
  _piece.clear();
  switch (_stage) {
    case 0:
      _piece.append(kFirstLine).push_back('\n');
      if (block) _piece.append(kBlockOpen).push_back('\n');
      _stage = block ? 1 : 2;
      break;
    case 1: {
      // With 10,000 networks the pieces end at 4096, 8192 and 10000, and the third also carries
      // the closing marker.
      const std::size_t end = std::min(_routes->networks.size(), _done + kRoutesPerPiece);
      BypassRoutes some{_routes->via, {}};
      some.networks.assign(_routes->networks.begin() + static_cast<std::ptrdiff_t>(_done),
                           _routes->networks.begin() + static_cast<std::ptrdiff_t>(end));
      appendRouteLines(_piece, some, _verb);
      _done = end;
      if (_done == _routes->networks.size()) {
        _piece.append(kBlockClose).push_back('\n');
        _stage = 2;
      }
      break;
    }
    case 2:
      _piece.append(kLastLine).push_back('\n');
      _stage = 3;
      break;
    // The piece stays empty here, which tells the caller to stop; the earlier stages each append
    // something, so the loop in routeScriptText cannot end early.
    default:
      break;
  }
  return _piece;
}

std::string routeScriptText(const BypassRoutes& routes, RouteVerb verb) {
  std::string out;
  RouteScriptWriter writer(routes, verb);
  for (std::string_view piece = writer.next(); !piece.empty(); piece = writer.next()) out.append(piece);
  return out;
}

void RouteScriptReader::line(std::string_view line) {
  // Counted before the checks, so refusals number lines from 1 and a count of 0 in finish() means
  // no line came.
  ++_number;
  switch (_stage) {
    case Stage::First:
      if (line != kFirstLine) refuse(_number, "not the expected first line");
      _stage = Stage::Second;
      return;
    case Stage::Second:
      if (line == kLastLine) {
        _stage = Stage::Done;
        return;
      }
      if (line != kBlockOpen) refuse(_number, "not the opening line of the route block");
      _stage = Stage::Block;
      return;
    case Stage::Block: {
      if (line == kBlockClose) {
        // The writer leaves the block out when there are no networks, so an empty one is not its
        // layout.
        if (_routes.networks.empty()) refuse(_number, "route block without routes");
        _stage = Stage::Last;
        return;
      }
      // Exactly "route <verb> <network> via <gateway> dev <name>", single spaces.
      std::string_view rest = line;
      std::optional<Ipv4Prefix> network;
      std::optional<Ipv4> gateway;
      std::string_view device;
      // The order matters: each operand takes the next word, left to right, and the first mismatch
      // stops the chain. Both optionals are therefore set whenever `shaped` is true.
      bool shaped = nextWord(rest) == "route" && nextWord(rest) == verbWord(_verb) &&
                    (network = parseIpv4Prefix(nextWord(rest))) && nextWord(rest) == "via" &&
                    (gateway = parseIpv4(nextWord(rest))) && nextWord(rest) == "dev";
      if (shaped) {
        // Takes all that is left, so extra words count as part of the name that isInterfaceName
        // judges.
        device = rest;
        shaped = isInterfaceName(device);
      }
      if (!shaped) refuse(_number, "not a route line of the expected form");
      // An empty list marks the first route, so the network is added only after this comparison.
      if (_routes.networks.empty()) {
        _routes.via = DefaultRoute{*gateway, std::string(device)};
      } else if (_routes.via.gateway != *gateway || _routes.via.device != device) {
        refuse(_number, "a gateway or device other than the first route's");
      }
      _routes.networks.push_back(*network);
      return;
    }
    case Stage::Last:
      if (line != kLastLine) refuse(_number, "not the expected last line");
      _stage = Stage::Done;
      return;
    case Stage::Done:
      refuse(_number, "a line after the last line");
  }
}

BypassRoutes RouteScriptReader::finish(bool endsWithLineFeed) {
  if (_number == 0 || !endsWithLineFeed) throw RouteScriptRefused("does not end with a line feed");
  switch (_stage) {
    case Stage::First:
    case Stage::Second:
      throw RouteScriptRefused("too short");
    case Stage::Block:
      throw RouteScriptRefused("route block without its closing line");
    case Stage::Last:
      // Throws, so control never reaches the next case. The number is that of the closing marker,
      // the last line read.
      refuse(_number, "not the expected last line");
    case Stage::Done:
      break;
  }
  return std::move(_routes);
}

BypassRoutes parseRouteScript(std::string_view text, RouteVerb verb) {
  // Checked here because LineReader returns an unterminated last line like any other; finish(true)
  // below relies on it.
  if (text.empty() || text.back() != '\n') throw RouteScriptRefused("does not end with a line feed");
  RouteScriptReader reader(verb);
  text::LineReader lines(text);
  for (std::string_view line; lines.next(line);) reader.line(line);
  return reader.finish(true);
}

}  // namespace qm::net
