// Where the applications that go around the tunnel live: one slice of ours under each user's
// own systemd manager, and every launch a scope in it. The client asks the user's manager for
// the scope; root's helper lets that slice's sockets out directly. Both sides name the slice
// and its cgroup here, so the helper computes the very path the manager makes, from the user's
// id alone.
//
//   /sys/fs/cgroup/user.slice/user-UID.slice/user@UID.service/quenmarrow_vpn_bypass.slice/<launch>.scope
//
// No dash in the slice's name: systemd reads a dash as nesting ("a-b.slice" lives in "a.slice").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qm::bypass_cgroup {

inline constexpr std::string_view kSlice = "quenmarrow_vpn_bypass.slice";
// Where nftables and the client look for the unified hierarchy.
inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
// The slice's depth below the root: `socket cgroupv2 level` matches an ancestor at this level,
// so every scope in the slice, and every process those start, is matched.
inline constexpr int kSliceLevel = 4;

// The slice's cgroup, relative to the root, for the user `uid`.
inline std::string slicePath(uid_t uid) {
  const std::string id = std::to_string(uid);
  return "user.slice/user-" + id + ".slice/user@" + id + ".service/" + std::string(kSlice);
}

}  // namespace qm::bypass_cgroup
