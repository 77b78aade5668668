// Both sides of the privilege boundary on one input: the client rewrites an issued
// configuration and writes its route scripts, the root helper checks what the client wrote and
// makes root's copies. Input: the issued configuration, "%%", the bypass list (one entry a
// line), "%%", the output of `ip route show default`.
//
// Whatever the input, either the helper refuses, or root's scripts hold nothing but the route
// block and the configuration runs no command but root's two scripts. Both are checked here by
// readers of their own, written from how bash and awg-quick read the files, not from base/.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/config_rewrite.h"
#include "base/ipv4.h"
#include "base/route_script.h"
#include "base/tunnel_paths.h"
#include "fuzz/fuzz_support.h"
#include "helpers/route_copies.h"
#include "helpers/tunnel_config_check.h"

namespace {

using namespace qm;

const helpers::HookTargets kRootTargets{"/run/quenmarrow_vpn/vpn_postup.sh", "/run/quenmarrow_vpn/vpn_predown.sh"};

// ---- root's scripts, read line by line --------------------------------------------------------

// "route <verb> a.b.c.d/len via a.b.c.d dev <name>", single spaces, the network without host bits.
bool isRouteLine(std::string_view line, std::string_view verb) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (words.size() != 7 || words[0] != "route" || words[1] != verb || words[3] != "via" || words[5] != "dev")
    return false;
  const std::size_t slash = words[2].find('/');
  if (slash == std::string_view::npos) return false;
  const std::optional<unsigned long> network = fuzz::dottedQuad(words[2].substr(0, slash));
  const std::string_view length = words[2].substr(slash + 1);
  if (!network || !fuzz::isDecimal(length, 32)) return false;
  const unsigned bits = static_cast<unsigned>(std::stoul(std::string(length)));
  const unsigned long hostMask = bits == 32 ? 0 : (0xFFFFFFFFul >> bits);
  if ((*network & hostMask) != 0) return false;
  return fuzz::dottedQuad(words[4]).has_value() && fuzz::isDeviceName(words[6]);
}

// The shebang, then either "exit 0" or the here-document with one route line or more, its
// closing marker and "exit 0"; every line ends in a line feed. Route lines stand only inside
// the quoted here-document, where bash reads nothing.
void checkRootScript(const std::string& script, std::string_view verb) {
  FUZZ_CHECK(!script.empty() && script.back() == '\n');
  std::vector<std::string_view> lines = fuzz::splitLines(std::string_view(script).substr(0, script.size() - 1));
  FUZZ_CHECK(lines.size() >= 2 && lines.front() == "#!/bin/bash" && lines.back() == "exit 0");
  if (lines.size() == 2) return;
  FUZZ_CHECK(lines.size() >= 5);
  FUZZ_CHECK(lines[1] == "ip -4 -force -batch - <<'BATCH'");
  FUZZ_CHECK(lines[lines.size() - 2] == "BATCH");
  for (std::size_t i = 2; i + 2 < lines.size(); ++i) FUZZ_CHECK(isRouteLine(lines[i], verb));
}

// ---- the configuration, read as awg-quick reads it --------------------------------------------

constexpr std::string_view kSpace = " \t\n\v\f\r";  // [[:space:]]

std::string_view trimSpace(std::string_view s) {
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lines split at line feeds, each cut at its first '#'; the key is the text before the first
// '=', the value the text after it, both trimmed; keys compared in any letter case.
void checkHooksAsAwgQuickReadsThem(const std::string& config) {
  int postUps = 0;
  int preDowns = 0;
  for (std::string_view line : fuzz::splitLines(config)) {
    const std::string_view stripped = line.substr(0, line.find('#'));
    const std::size_t eq = stripped.find('=');
    const std::string key = lowerCase(trimSpace(stripped.substr(0, eq)));
    const std::string_view value = trimSpace(eq == std::string_view::npos ? stripped : stripped.substr(eq + 1));
    FUZZ_CHECK(key != "preup" && key != "postdown" && key != "saveconfig");
    if (key == "postup") {
      FUZZ_CHECK(value == kRootTargets.postUp);
      ++postUps;
    }
    if (key == "predown") {
      FUZZ_CHECK(value == kRootTargets.preDown);
      ++preDowns;
    }
  }
  FUZZ_CHECK(postUps <= 1 && preDowns <= 1);
}

// ---- the two sides ----------------------------------------------------------------------------

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::splitParts(fuzz::asText(data, size), 3);
  const std::vector<std::string> bypass = fuzz::bypassList(parts[1]);

  // The client, as VpnService does it: the default route is asked for only with a bypass list.
  std::optional<net::DefaultRoute> via;
  if (!bypass.empty()) via = net::firstDefaultRoute(parts[2]);
  const config_rewrite::RouteScripts scripts = config_rewrite::buildRouteScripts(bypass, via);
  const std::string config = config_rewrite::rewriteConfigText(
      parts[0], !bypass.empty(), qm::tunnel_paths::kPostUpScript, qm::tunnel_paths::kPreDownScript);

  // The helper, as tunnel_helper's "up" does it.
  std::string postUp, preDown, checked;
  try {
    postUp = helpers::rootRouteScript(scripts.postUp, net::RouteVerb::Add);
    preDown = helpers::rootRouteScript(scripts.preDown, net::RouteVerb::Del);
    checked = helpers::checkTunnelConfig(config, helpers::HookLines::RouteScriptsOnly, kRootTargets);
  } catch (const net::RouteScriptRefused&) {
    return 0;
  } catch (const helpers::ConfigRefused&) {
    return 0;
  }
  checkRootScript(postUp, "add");
  checkRootScript(preDown, "del");
  checkHooksAsAwgQuickReadsThem(checked);
  return 0;
}
