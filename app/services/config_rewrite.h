// The text work behind VpnService::_rewriteConfigForLinux: the bypass route scripts and the
// configuration handed to the tunnel tool. Pure functions, so the fast path can be measured
// and tested without child processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"

namespace qm::config_rewrite {

// An IPv4 address as four decimal numbers 0..255, optionally "/" and a prefix length 0..32,
// and nothing else. Numbers with a leading zero are refused: `ip` reads them as octal. The
// root helper reads the scripts back with the same rules (base/ipv4.h).
bool isWellFormedBypassEntry(std::string_view entry);

struct RouteScripts {
  std::string postUp;   // adds one route per bypass entry
  std::string preDown;  // removes them again
  bool routed = false;  // they hold at least one route
};

// Both scripts, each "#!/bin/bash", an optional `ip -4 -force -batch` block and "exit 0",
// every line ending in a line feed. The block is there only when the default route is known
// (net::firstDefaultRoute) and at least one entry is well formed; malformed entries are left
// out, and an entry with host bits is written as its network (10.1.2.3/8 as 10.0.0.0/8), the
// only form the kernel takes.
RouteScripts buildRouteScripts(const std::vector<std::string>& bypass, const std::optional<net::DefaultRoute>& via);

// The configuration for the tunnel tool: the two hook lines after the first "[Interface]"
// line, every "AllowedIPs" line replaced by "AllowedIPs = 0.0.0.0/0" when a bypass list was
// given, everything else copied, trailing white space removed.
std::string rewriteConfigText(std::string_view config, bool bypassGiven, std::string_view postUpPath,
                              std::string_view preDownPath);

}  // namespace qm::config_rewrite
