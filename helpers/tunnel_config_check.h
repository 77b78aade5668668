// The one gate a tunnel configuration passes before awg-quick reads it as root. awg-quick runs
// hook lines (PreUp, PostUp, PreDown, PostDown) through the shell and hands Address and DNS to
// the shell unquoted, so the configuration is read here the way awg-quick reads it (section
// and key names in any letter case, "#" comments anywhere on a line, CRLF or LF line ends,
// blank lines, blanks around "="), everything that could run a command or reach outside is
// refused, and root's copy is then written anew from the values read: what awg-quick reads is
// exactly what was checked, in one canonical spelling.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::helpers {

// The most name servers and search domains the DNS lines may ask for, together. The machine's
// resolver library uses only the first 3 name servers (glibc's MAXNS) and, in its classic form
// (musl, older glibc), only 6 search domains; more would never be asked, and a list of any
// length would make root write a resolver file of any length. With these, what root writes into
// the resolver stays under 2 KB.
inline constexpr std::size_t kMaxNameServers = 3;
inline constexpr std::size_t kMaxSearchDomains = 6;

// A DNS entry that names a name server (digits and dots, or a colon), as the tunnel tool tells
// them from search domains.
bool isNameServerEntry(std::string_view entry);

// Why a configuration was refused: the line number and a fixed reason, never the line itself
// (a configuration carries the tunnel's private key).
class ConfigRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What happens to hook lines.
enum class HookLines {
  // Only "PostUp = /tmp/vpn_postup.sh" and "PreDown = /tmp/vpn_predown.sh", each at most once
  // and inside [Interface], are accepted; they are pointed at root's copies of the scripts.
  // Any other hook line (PreUp, PostDown, SaveConfig, another PostUp) refuses the whole
  // configuration.
  RouteScriptsOnly,
  // Every hook line is left out.
  Drop,
};

struct HookTargets {
  std::string postUp;   // replaces /tmp/vpn_postup.sh
  std::string preDown;  // replaces /tmp/vpn_predown.sh
};

// A configuration as read: sections in order, each with its lines in order. Known keys carry
// their usual spelling ("privatekey" reads as "PrivateKey"); the client's two hook lines are
// kept as the keys "PostUp" and "PreDown" with the client's script paths.
struct ConfigEntry {
  std::string key;
  std::string value;
};
struct ConfigSection {
  bool isPeer = false;  // else [Interface]
  std::vector<ConfigEntry> entries;
};
struct TunnelConfig {
  std::vector<ConfigSection> sections;
};

// Reads `text`; throws ConfigRefused. Linear in the length of the text.
TunnelConfig parseTunnelConfig(std::string_view text, HookLines hooks);

// Root's copy: "[Interface]"/"[Peer]" headers, "Key = value" lines, a blank line between
// sections, hook lines pointed at `targets`.
std::string canonicalConfigText(const TunnelConfig& config, const HookTargets& targets);

// Both at once: the configuration to install, or ConfigRefused.
std::string checkTunnelConfig(std::string_view text, HookLines hooks, const HookTargets& targets = {});

}  // namespace qm::helpers
