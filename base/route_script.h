// The bypass route scripts the tunnel tool runs as root: PostUp adds one route per bypass
// range through the machine's ordinary gateway, PreDown removes them again. The client writes
// them and the root helper reads them back and writes root's copies anew from what it read, so
// both sides share this one description of the layout:
//
//   #!/bin/bash
//   ip -4 -force -batch - <<'BATCH'                 (these three only when there is
//   route add 10.0.0.0/8 via 192.0.2.1 dev eth0      at least one route, one line per
//   BATCH                                            route)
//   exit 0
//
// The quoted here-document marker keeps the shell from reading anything inside the block.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"

namespace qm::net {

enum class RouteVerb { Add, Del };
std::string_view verbWord(RouteVerb verb);  // "add" or "del"

// Every route of one script goes through the same gateway and device.
struct BypassRoutes {
  DefaultRoute via;
  std::vector<Ipv4Prefix> networks;  // in the order of the bypass list
};

// The script text; without networks, the first and the last line only.
std::string routeScriptText(const BypassRoutes& routes, RouteVerb verb);

// The same text a piece at a time (a few thousand routes each), for a script too long to hold
// at once: next() gives the following piece, valid until the next call, and an empty one at
// the end. `routes` must outlive the writer.
class RouteScriptWriter {
 public:
  RouteScriptWriter(const BypassRoutes& routes, RouteVerb verb) : _routes(&routes), _verb(verb) {}
  std::string_view next();

 private:
  const BypassRoutes* _routes;
  RouteVerb _verb;
  std::size_t _done = 0;
  int _stage = 0;
  std::string _piece;
};

// Appends "route <verb> <network> via <gateway> dev <device>\n" for each network: the body of
// an `ip -batch` run.
void appendRouteLines(std::string& out, const BypassRoutes& routes, RouteVerb verb);

class RouteScriptRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The same reading, a line at a time as the text arrives (a file read a piece at a time), so
// that memory grows with the routes and not with the text: line() for every line without its
// line feed, in order, then finish(). Both throw RouteScriptRefused as parseRouteScript does.
class RouteScriptReader {
 public:
  explicit RouteScriptReader(RouteVerb verb) : _verb(verb) {}
  void line(std::string_view line);
  // After the last line; `endsWithLineFeed`: the text's last byte was a line feed.
  BypassRoutes finish(bool endsWithLineFeed);

 private:
  enum class Stage { First, Second, Block, Last, Done };
  RouteVerb _verb;
  Stage _stage = Stage::First;
  std::size_t _number = 0;
  BypassRoutes _routes;
};

// Reads a script in exactly the layout above, every route line with `verb`, one gateway and one
// device. Networks come back as written (host bits included); a refusal names the line number
// and a fixed reason, never the line itself. Linear in the length of the text.
BypassRoutes parseRouteScript(std::string_view text, RouteVerb verb);

}  // namespace qm::net
