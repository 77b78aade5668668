// The tunnel's fixed places, named once for the client that writes them and the root helpers
// that read them: a path that differs between the two sides is a tunnel that never comes up.
#pragma once

#include <string_view>

namespace qm::tunnel_paths {

// The interface, named after the configuration file as awg-quick names it.
inline constexpr std::string_view kInterfaceName = "quenmarrow_vpn";
inline constexpr std::string_view kConfigName = "quenmarrow_vpn.conf";

// What the client writes for `up`: the configuration in a folder of its own, and the route
// scripts its hook lines name.
inline constexpr std::string_view kConfigDir = "/tmp/quenmarrow_conf";
inline constexpr std::string_view kConfigFile = "/tmp/quenmarrow_conf/quenmarrow_vpn.conf";
inline constexpr std::string_view kPostUpName = "vpn_postup.sh";
inline constexpr std::string_view kPreDownName = "vpn_predown.sh";
inline constexpr std::string_view kPostUpScript = "/tmp/vpn_postup.sh";
inline constexpr std::string_view kPreDownScript = "/tmp/vpn_predown.sh";

// Root's side: the copies the helper runs under /run, and the boot unit's configuration.
inline constexpr std::string_view kCopyDirName = "quenmarrow_vpn";
inline constexpr std::string_view kSystemToolParentName = "amnezia";
inline constexpr std::string_view kSystemToolDirName = "amneziawg";
inline constexpr std::string_view kSystemConfigDir = "/etc/amnezia/amneziawg/";
inline constexpr std::string_view kSystemConfigFile = "/etc/amnezia/amneziawg/quenmarrow_vpn.conf";

}  // namespace qm::tunnel_paths
