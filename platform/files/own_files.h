// Files that a root-run program reads later (tunnel configuration, route scripts, policy copy,
// boot configuration, downloaded package) are created only where the path is the user's own:
// never through a symbolic link, never into an entry of another user. Every check is made on
// the open descriptor, so nothing can be swapped in between the check and the write.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qm {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the file or replaces its content. Refuses a link, a non-regular file or a file of
// another user at `path`. The mode is set on the descriptor before anything is written.
void writeOwnFile(const std::string& path, std::string_view content, mode_t mode);

// Creates a new file; an existing entry of that name (file or link) is neither opened nor
// followed, and makes this fail.
void createNewFile(const std::string& path, std::string_view content, mode_t mode);

// Makes sure `path` is a directory of this user with `mode`, creating it (and missing
// parents) when absent. Refuses a link, a non-directory or a directory of another user.
void ensureOwnDirectory(const std::string& path, mode_t mode);

// Deletes a file, ignoring every failure (clean-up steps).
void removeQuietly(const std::string& path) noexcept;

}  // namespace qm
