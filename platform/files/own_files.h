// Files that a root-run program reads later (tunnel configuration, route scripts, policy copy,
// boot configuration, downloaded package) are created only where the path is the user's own:
// never through a symbolic link, never into an entry of another user. Every check is made on
// the open descriptor, so nothing can be swapped in between the check and the write.
#pragma once

#include <sys/types.h>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"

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

// A directory of this user's, checked as ensureOwnDirectory does and then held open: every
// step inside it works on the directory that was checked, whatever is renamed meanwhile.
class OwnDirectory {
 public:
  // Creates the directory (and missing parents) when absent.
  static OwnDirectory ensure(const std::string& path, mode_t mode);
  // A closed object (false) when nothing is at `path`; everything else as ensure().
  static OwnDirectory ifExists(const std::string& path, mode_t mode);

  OwnDirectory(OwnDirectory&& other) noexcept = default;
  OwnDirectory& operator=(OwnDirectory&&) = delete;
  OwnDirectory(const OwnDirectory&) = delete;
  OwnDirectory& operator=(const OwnDirectory&) = delete;

  explicit operator bool() const { return _fd.valid(); }
  int fd() const { return _fd.get(); }
  const std::string& path() const { return _path; }

  // Replaces the file `name` so that a crash at any moment leaves either the old content or
  // the whole new one, and the new one is on the disk when this returns: the pieces go, in
  // order and as they are, to a new file `<name>.tmp-<pid>` beside it with exactly `mode`
  // (whatever the umask), which is synced and renamed over `name`; then the directory is
  // synced, as the rename is durable only once the directory is. A link at `name` is
  // replaced, never followed. A failure removes the temporary file again.
  void replaceFile(const std::string& name, std::span<const std::string_view> pieces, mode_t mode) const;

  // Deletes the temporaries of `name` that replaceFile left behind in a process that was
  // killed mid-write; failures are ignored.
  void removeStaleTemporaries(const std::string& name) const;

 private:
  OwnDirectory(std::string path, int fd) : _path(std::move(path)), _fd(fd) {}
  static OwnDirectory openChecked(const std::string& path, mode_t mode, bool create);

  std::string _path;
  UniqueFd _fd;
};

}  // namespace qm
