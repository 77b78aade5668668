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
// The boot unit that brings that configuration up (install_service writes it, readable by all).
inline constexpr std::string_view kBootUnitName = "quenmarrow-vpn-boot";
inline constexpr std::string_view kBootUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kBootUnitFile = "/etc/systemd/system/quenmarrow-vpn-boot.service";

// The machine's resolver while the tunnel is up. Root changes /etc/resolv.conf itself where no
// resolver service takes the tunnel's name servers, and keeps the original in a folder that a
// power loss does not empty, until the tunnel's down puts it back. The folder and its files are
// readable by everyone (resolv.conf holds nothing secret), so a client can tell a machine that
// still has the tunnel's name servers from a clean one.
inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";
inline constexpr std::string_view kStateDir = "/var/lib/quenmarrow_vpn";
inline constexpr std::string_view kSavedResolvConfName = "resolv.conf.saved";
inline constexpr std::string_view kOurResolvConfName = "resolv.conf.ours";
// The name the tunnel was given to resolvconf under, where resolvconf took its servers.
inline constexpr std::string_view kResolvconfRecordName = "resolvconf.interface";
// The tunnel's name servers as root read them from the configuration, beside root's copies.
inline constexpr std::string_view kDnsCopyName = "dns";
// Root's record of the block to put in place at the next boot, in the state folder: there while
// a block is, or while the boot unit's tunnel is enabled with the kill switch on.
inline constexpr std::string_view kBootBlockName = "boot-block";

// The firewall table that keeps traffic from leaving outside the tunnel, and the mark root
// leaves while it is in the kernel. The mark is under /run, so it goes at boot, as the table does.
inline constexpr std::string_view kGuardTable = "quenmarrow_vpn";
inline constexpr std::string_view kGuardMarker = "/run/quenmarrow_vpn.guard";

}  // namespace qm::tunnel_paths
