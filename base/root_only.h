// Whether a path can be changed by root alone: the one check behind every decision to trust a
// file that root will run or read (the helper the client runs through pkexec without a
// password, the programs and resolver files the root helpers use). Written once so that the
// client and the helpers can never disagree on what "only root can change this" means.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace qm::rootonly {

// Nobody but `root` (uid 0 unless a test runs as someone else) can change what `st` names or
// holds. In a sticky directory others may add names but cannot rename or remove root's, so
// /tmp above a root-owned directory is fine.
bool onlyRootCanChange(const struct stat& st, uid_t root = 0);

// `path` resolved (links followed) when it is a regular file that only `root` can change and
// every directory above it, up to /, is one only `root` can change; nothing otherwise.
std::optional<std::string> rootOwnedFile(const std::string& path, uid_t root = 0);

}  // namespace qm::rootonly
