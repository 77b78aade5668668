// The client's rewrite of an issued configuration and its route scripts. Input: the issued
// configuration, "%%", the bypass list (one entry a line), "%%", the output of
// `ip route show default`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/config_rewrite.h"
#include "base/ipv4.h"
#include "base/route_script.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qm;

constexpr std::string_view kPostUp = tunnel_paths::kPostUpScript;
constexpr std::string_view kPreDown = tunnel_paths::kPreDownScript;
using text::kWhitespace;
using text::trimmed;

// What the root helper is given must be what it reads back: the layout of base/route_script.h,
// the networks of the well-formed entries without host bits, in order, through `via`.
void checkScript(const std::string& script, net::RouteVerb verb, const std::vector<net::Ipv4Prefix>& networks,
                 const std::optional<net::DefaultRoute>& via) {
  net::BypassRoutes read;
  try {
    read = net::parseRouteScript(script, verb);
  } catch (const net::RouteScriptRefused& e) {
    std::fprintf(stderr, "refused: %s\n", e.what());
    FUZZ_CHECK(!"the helper's reader refuses a script the client wrote");
  }
  FUZZ_CHECK(read.networks == networks);
  if (!networks.empty()) FUZZ_CHECK(via && read.via == *via);
  for (const net::Ipv4Prefix& n : read.networks) FUZZ_CHECK(net::networkOf(n) == n);
  // Accepted text is already in the one spelling the helper writes.
  FUZZ_CHECK(net::routeScriptText(read, verb) == script);
}

void checkRewrite(std::string_view config, bool bypassGiven) {
  const std::string out = config_rewrite::rewriteConfigText(config, bypassGiven, kPostUp, kPreDown);
  FUZZ_CHECK(out.empty() || kWhitespace.find(out.back()) == std::string_view::npos);

  const std::vector<std::string_view> in = fuzz::splitLines(config);
  const std::vector<std::string_view> lines = fuzz::splitLines(out);
  std::optional<std::size_t> firstInterface;
  for (std::size_t i = 0; i < in.size() && !firstInterface; ++i)
    if (trimmed(in[i]) == "[Interface]") firstInterface = i;
  if (firstInterface) {
    // Every line before the first header comes out as one line (trailing white space at the
    // very end aside), so the hook lines follow the header at the same place.
    const std::size_t at = *firstInterface;
    FUZZ_CHECK(lines.size() >= at + 3);
    FUZZ_CHECK(trimmed(lines[at]) == "[Interface]");
    FUZZ_CHECK(lines[at + 1] == "PostUp = " + std::string(kPostUp));
    FUZZ_CHECK(lines[at + 2] == "PreDown = " + std::string(kPreDown));
  }
  if (bypassGiven) {
    for (std::string_view line : lines)
      if (trimmed(line).starts_with("AllowedIPs")) FUZZ_CHECK(line == "AllowedIPs = 0.0.0.0/0");
  } else if (!firstInterface) {
    // Nothing to add and nothing to replace: the text as it came, trailing white space aside.
    const std::size_t last = config.find_last_not_of(kWhitespace);
    FUZZ_CHECK(out == config.substr(0, last == std::string_view::npos ? 0 : last + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::splitParts(fuzz::asText(data, size), 3);
  const std::vector<std::string> bypass = fuzz::bypassList(parts[1]);

  std::vector<net::Ipv4Prefix> networks;
  const std::optional<net::DefaultRoute> via = net::firstDefaultRoute(parts[2]);
  for (const std::string& entry : bypass) {
    const std::optional<net::Ipv4Prefix> prefix = net::parseIpv4Prefix(entry);
    FUZZ_CHECK(config_rewrite::isWellFormedBypassEntry(entry) == prefix.has_value());
    if (!prefix) continue;
    // One spelling per prefix: what is accepted is written back as it came.
    FUZZ_CHECK(net::toString(*prefix) == entry);
    if (via) networks.push_back(net::networkOf(*prefix));
  }
  const config_rewrite::RouteScripts scripts = config_rewrite::buildRouteScripts(bypass, via);
  checkScript(scripts.postUp, net::RouteVerb::Add, networks, via);
  checkScript(scripts.preDown, net::RouteVerb::Del, networks, via);

  checkRewrite(parts[0], !bypass.empty());
  return 0;
}
