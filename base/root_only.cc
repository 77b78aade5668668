/*
 * Resolves the path first, then puts the file and each directory above it through one
 * owner-and-mode test, so a single failing level refuses the whole path.
 */
#include "base/root_only.h"

#include <climits>
#include <cstdlib>

namespace qm::rootonly {

bool onlyRootCanChange(const struct stat& st, uid_t root) {
  if (st.st_uid != root) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

std::optional<std::string> rootOwnedFile(const std::string& path, uid_t root) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  std::string resolved = buf;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !onlyRootCanChange(st, root)) return std::nullopt;
  std::string dir = resolved;
  while (dir != "/") {
    const auto slash = dir.find_last_of('/');
    // At "/usr" the slash is at 0, where substr would give an empty name instead of "/".
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !onlyRootCanChange(st, root)) return std::nullopt;
  }
  return resolved;
}

}  // namespace qm::rootonly
