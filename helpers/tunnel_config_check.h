// The one gate a tunnel configuration passes before awg-quick reads it as root. awg-quick runs
// hook lines (PreUp, PostUp, PreDown, PostDown) through the shell and hands Address and DNS to
// the shell unquoted, so only the shape the client writes gets through: the two section
// headers, comments, and known keys whose values are plain addresses, keys and numbers.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::helpers {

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
  // Any other hook line refuses the whole configuration.
  RouteScriptsOnly,
  // Every hook line is left out.
  Drop,
};

struct HookTargets {
  std::string postUp;   // replaces /tmp/vpn_postup.sh
  std::string preDown;  // replaces /tmp/vpn_predown.sh
};

// The path the client's route-script hook lines name.
inline constexpr std::string_view kClientPostUp = "/tmp/vpn_postup.sh";
inline constexpr std::string_view kClientPreDown = "/tmp/vpn_predown.sh";

// Checks `text` and gives the configuration to install: every accepted line unchanged, hook
// lines as `hooks` says, each line ending with a line feed. Throws ConfigRefused.
std::string checkTunnelConfig(std::string_view text, HookLines hooks, const HookTargets& targets = {});

}  // namespace qm::helpers
