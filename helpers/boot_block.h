// The kill switch across a reboot. The block's table and its mark live in the kernel and in
// /run, which a reboot empties; between the network coming up and the client (or the boot
// unit's tunnel) starting, the machine would be open although the user's last wish was "a
// tunnel, and nothing without it". So whenever root puts the block in place it also keeps what
// the block is made of, where a reboot does not empty it:
//
//   /var/lib/quenmarrow_vpn/boot-block      root's own, mode 600
//
//     # the kill switch's block, put in place again at boot
//     endpoint 192.0.2.10 51820
//     endpoint6 2001:db8::10 51820
//     bypass 10.0.0.0/8
//     ...
//
// and takes it away with the block (the switch turned off, an up without the switch, the user's
// down). One case keeps it without a block: the boot unit's tunnel is enabled and the switch is
// on. That tunnel comes up at every boot whatever the user last wished in the client, and the
// switch means "nothing without the tunnel" for it too; so the user's down leaves the record
// while the unit is enabled (the record there means the switch was on at the last word root
// had of it), a switch turned on with no tunnel wished writes it from the unit's own
// configuration (`tunnel_helper bootblock`), and disabling the unit forgets it unless a block
// is in place. The early-boot unit runs `tunnel_helper boot`, which puts the same block in place
// from that record, before the network is up, when the record is there and nothing of ours is
// in place yet; it does nothing otherwise. The LAN's networks are read from the kernel when the
// block goes in, as at every other time.
#pragma once

#include <string>
#include <string_view>

#include "base/tunnel_paths.h"
#include "helpers/leak_guard.h"

namespace qm::helpers {

using tunnel_paths::kBootBlockName;

// The record's text for a block's rules: its endpoints and bypass ranges, nothing else.
std::string bootBlockText(const GuardRules& rules);
// The block those lines describe, for `tunnel`. Anything but the record's own lines is refused
// with a HelperError that names the line by its number.
GuardRules parseBootBlock(std::string_view text, std::string_view tunnel);

// Keeps the record of a block (written whole or not at all), or takes it away; fine when there
// is none.
void keepBlockForBoot(const std::string& root, const GuardRules& rules);
void forgetBlockForBoot(const std::string& root);
// The record is there: the user's last wish was a tunnel with the switch on, or the boot
// unit's tunnel is enabled with the switch on.
bool blockWantedAtBoot(const std::string& root);
// The boot unit's tunnel is enabled: its unit file and its configuration are root's own
// regular files (install_service writes both and its disable removes both).
bool bootUnitEnabled(const std::string& root);

// The early-boot unit's command: the block from the record, when there is one and neither a
// tunnel nor a table of ours is there yet (what is there is newer than the record).
void putBootBlock(const std::string& root);
// The block from the record, the LAN's networks read anew, whatever is in place (the network
// changed after a boot, before the client brought its copies back).
void refreshBlockFromRecord(const std::string& root);

}  // namespace qm::helpers
