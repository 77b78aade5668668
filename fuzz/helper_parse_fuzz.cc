// The root helper's readers: the tunnel configuration (both ways of treating hook lines) and
// the route scripts, all on the whole input.
#include <string>
#include <string_view>

#include "base/route_script.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "fuzz/fuzz_support.h"
#include "helpers/tunnel_config_check.h"

namespace {

using namespace qm;
using helpers::HookLines;

const helpers::HookTargets kClientTargets{std::string(qm::tunnel_paths::kPostUpScript),
                                          std::string(qm::tunnel_paths::kPreDownScript)};
const helpers::HookTargets kRootTargets{"/run/quenmarrow_vpn/vpn_postup.sh", "/run/quenmarrow_vpn/vpn_predown.sh"};

bool sameConfig(const helpers::TunnelConfig& a, const helpers::TunnelConfig& b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (std::size_t s = 0; s < a.sections.size(); ++s) {
    const auto& x = a.sections[s];
    const auto& y = b.sections[s];
    if (x.isPeer != y.isPeer || x.entries.size() != y.entries.size()) return false;
    for (std::size_t e = 0; e < x.entries.size(); ++e)
      if (x.entries[e].key != y.entries[e].key || x.entries[e].value != y.entries[e].value) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Root's copy: headers, blank lines between sections and "Key = value" lines, nothing a reader
// could take for a comment or another line, hook keys only as the two route-script lines.
void checkCanonical(const std::string& text, HookLines hooks) {
  int postUps = 0;
  int preDowns = 0;
  for (std::string_view line : fuzz::splitLines(text)) {
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK(c == '\t' || (u >= 0x20 && u != 0x7f));
      FUZZ_CHECK(c != '#');
    }
    if (line.empty() || line == "[Interface]" || line == "[Peer]") continue;
    const std::size_t eq = line.find(" =");
    FUZZ_CHECK(eq != std::string_view::npos && eq > 0);
    FUZZ_CHECK(line.size() == eq + 2 || (line[eq + 2] == ' ' && line.size() > eq + 3));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 2).empty() ? std::string_view() : line.substr(eq + 3);
    FUZZ_CHECK(key.find_first_of(" \t=[") == std::string_view::npos);
    for (std::string_view hook : {"PreUp", "PostDown", "SaveConfig"}) FUZZ_CHECK(!equalsIgnoringCase(key, hook));
    if (equalsIgnoringCase(key, "PostUp")) {
      FUZZ_CHECK(hooks == HookLines::RouteScriptsOnly && key == "PostUp" && value == kRootTargets.postUp);
      ++postUps;
    }
    if (equalsIgnoringCase(key, "PreDown")) {
      FUZZ_CHECK(hooks == HookLines::RouteScriptsOnly && key == "PreDown" && value == kRootTargets.preDown);
      ++preDowns;
    }
  }
  FUZZ_CHECK(postUps <= 1 && preDowns <= 1);
  FUZZ_CHECK(text.empty() || text.back() == '\n');
}

void checkConfig(std::string_view text, HookLines hooks) {
  helpers::TunnelConfig config;
  try {
    config = helpers::parseTunnelConfig(text, hooks);
  } catch (const helpers::ConfigRefused&) {
    return;
  }
  // Written with the client's hook paths and read again: the same configuration, and the
  // same text once more (the canonical form is a fixed point).
  const std::string canonical = helpers::canonicalConfigText(config, kClientTargets);
  helpers::TunnelConfig again;
  try {
    again = helpers::parseTunnelConfig(canonical, hooks);
  } catch (const helpers::ConfigRefused& e) {
    std::fprintf(stderr, "refused: %s\n", e.what());
    FUZZ_CHECK(!"the canonical text of an accepted configuration is refused");
  }
  FUZZ_CHECK(sameConfig(config, again));
  FUZZ_CHECK(helpers::canonicalConfigText(again, kClientTargets) == canonical);

  const std::string root = helpers::checkTunnelConfig(text, hooks, kRootTargets);
  FUZZ_CHECK(root == helpers::canonicalConfigText(config, kRootTargets));
  checkCanonical(root, hooks);

  // What reaches the resolver is bounded: never more name servers or search domains, counted
  // over every DNS line, than the resolver uses.
  std::size_t servers = 0;
  std::size_t domains = 0;
  for (const helpers::ConfigSection& section : config.sections)
    for (const helpers::ConfigEntry& entry : section.entries) {
      if (entry.key != "DNS") continue;
      text::ListReader entries(entry.value);
      for (std::string_view e; entries.next(e);) ++(helpers::isNameServerEntry(e) ? servers : domains);
    }
  FUZZ_CHECK(servers <= helpers::kMaxNameServers && domains <= helpers::kMaxSearchDomains);
}

void checkScript(std::string_view text, net::RouteVerb verb) {
  net::BypassRoutes routes;
  try {
    routes = net::parseRouteScript(text, verb);
  } catch (const net::RouteScriptRefused&) {
    return;
  }
  // The layout is exact, so an accepted script is already in its one spelling.
  FUZZ_CHECK(net::routeScriptText(routes, verb) == text);
  for (const net::Ipv4Prefix& n : routes.networks) FUZZ_CHECK(net::parseIpv4Prefix(net::toString(n)) == n);
  if (!routes.networks.empty()) FUZZ_CHECK(net::isInterfaceName(routes.via.device));

  // Root's copy, as the tunnel helper writes it: every network without host bits, with its
  // length; read back the same.
  for (net::Ipv4Prefix& n : routes.networks) {
    n = net::networkOf(n);
    n.lengthGiven = true;
  }
  const std::string root = net::routeScriptText(routes, verb);
  net::BypassRoutes again;
  try {
    again = net::parseRouteScript(root, verb);
  } catch (const net::RouteScriptRefused& e) {
    std::fprintf(stderr, "refused: %s\n", e.what());
    FUZZ_CHECK(!"root's copy of an accepted script is refused");
  }
  FUZZ_CHECK(again.networks == routes.networks);
  FUZZ_CHECK(routes.networks.empty() || again.via == routes.via);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkConfig(text, HookLines::RouteScriptsOnly);
  checkConfig(text, HookLines::Drop);
  checkScript(text, net::RouteVerb::Add);
  checkScript(text, net::RouteVerb::Del);
  return 0;
}
