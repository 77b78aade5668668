// Applications the user chose to run around the tunnel (tunnel_helper apps UID CGROUP): the
// helper lets the sockets of one cgroup, the calling user's slice of ours (base/bypass_cgroup.h),
// out the machine's ordinary route while the tunnel or the block is in place.
//
// What the helper trusts: the caller's user id as pkexec gives it, nothing else. The client
// names the uid and the path only so that a mistaken client fails loudly: the uid must be the
// caller's, the path the one the helper computes from it, character for character, and it is
// the computed path that goes into the table. The slice must exist and belong to that user (only
// the user's own manager makes it there), or nftables could not resolve it.
//
// The callers that asked are kept in a root-only record under /run (a reboot forgets them, as
// it forgets the slices); every later load of the table (up, block, unblock, apps) exempts each
// recorded user's slice that exists at that moment. nftables resolves a cgroup's path to its id
// when the rule loads, so a slice made again after the load is followed by the next `apps`,
// which the client runs after every launch.
//
// With the tunnel up, the exempt sockets carry the tunnel's own fwmark: the tunnel tool's
// policy rule ("not fwmark M lookup T") then routes them by the main table, out the uplink, where
// they are masqueraded (their source was chosen by the tunnel's route).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/leak_guard.h"

namespace qm::helpers {

// The slice `pathText` may be exempted for the caller `caller`, asked as user `uidText`: the
// computed path, or a HelperError saying why not (not the caller's uid, not the path the helper
// computes). Pure: it looks at nothing but its arguments.
std::string checkedBypassPath(std::string_view uidText, std::string_view pathText, uid_t caller);

// The tunnel tool's policy rule in `ip rule show` output ("…: not from all fwmark 0xca6c lookup
// 51820"): the mark that sends a packet past the tunnel's table. Nothing when there is none.
std::optional<std::uint32_t> tunnelFwmark(std::string_view ipRules);

// Where the unified cgroup hierarchy is, as nftables sees it.
std::string cgroupRoot();

// The recorded users' slices that exist now (owned by their user), and the tunnel's mark.
AppExemption currentAppExemption(const std::string& root);

// The `apps` verb: checks the request (checkedBypassPath, the slice exists and is the user's),
// records the caller, and calls `reload` when a table is in place or the tunnel is up, so the
// slice as it is now goes into it.
void exemptCallersApps(std::string_view uidText, std::string_view pathText, void (*reload)());

}  // namespace qm::helpers
