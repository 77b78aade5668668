/*
 * Writes files and prepares directories through descriptors, turning failed system calls into a
 * FileError that starts with the path concerned. The free functions write straight into the named
 * file, while OwnDirectory keeps a checked directory open and replaces files inside it through a
 * temporary one. Both routes test type and owner on what was actually opened. The directory
 * functions share openChecked, which must succeed before replaceFile or removeStaleTemporaries has
 * a descriptor to work with.
 */
#include "platform/files/own_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace qm {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw FileError(path + ": " + why); }

std::string errnoText(int e) { return strerror(e); }

// write may take fewer bytes than offered, so the loop advances by what was accepted; an
// interrupted call is simply repeated.
void writeAll(const std::string& path, int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, "cannot write: " + errnoText(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes every piece, in IOV_MAX slices, resuming after short writes.
void writeAllPieces(const std::string& path, int fd, std::span<const std::string_view> content) {
  // Empty pieces are left out, so every entry has bytes to send and an empty content makes no call
  // at all. writev only reads the buffers, which makes the const_cast harmless.
  std::vector<iovec> pieces;
  pieces.reserve(content.size());
  for (std::string_view piece : content)
    if (!piece.empty()) pieces.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  size_t first = 0;
  while (first < pieces.size()) {
    // writev refuses more than IOV_MAX entries in one call.
    int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = writev(fd, pieces.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, "cannot write: " + errnoText(errno));
    }
    size_t left = static_cast<size_t>(n);
    // Skips the pieces written whole, then trims the one cut in the middle. With pieces of 5, 3
    // and 10 bytes and 9 written, the first two are passed, left is 1, and the third continues at
    // its second byte with 9 to go.
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
}

// replaceFile builds its names with this and removeStaleTemporaries searches by it, so both must
// keep using the same form.
std::string temporaryPrefix(const std::string& name) { return name + ".tmp-"; }

void checkOwnRegular(const std::string& path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) fail(path, "cannot inspect: " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) fail(path, "is not a regular file");
  if (st.st_uid != geteuid()) fail(path, "belongs to another user");
}

// ELOOP is what O_NOFOLLOW gives for a link at the last path component; some systems answer EMLINK
// instead.
std::string openErrorText(int e) {
  if (e == ELOOP || e == EMLINK) return "is a symbolic link";
  if (e == EISDIR) return "is a directory";
  return "cannot open: " + errnoText(e);
}

}  // namespace

void writeOwnFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_TRUNC is absent on purpose: the file is emptied only after checkOwnRegular has accepted it,
  // so a refused file keeps its content. O_NONBLOCK keeps the open from hanging on a FIFO that has
  // no reader.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (fd.get() < 0) fail(path, openErrorText(errno));
  checkOwnRegular(path, fd.get());
  // The mode given to open applies only to a file it creates, and the umask cuts it; this also
  // corrects a file that already existed.
  if (fchmod(fd.get(), mode) != 0) fail(path, "cannot set its mode: " + errnoText(errno));
  if (ftruncate(fd.get(), 0) != 0) fail(path, "cannot truncate: " + errnoText(errno));
  writeAll(path, fd.get(), content);
  if (close(fd.release()) != 0) fail(path, "cannot close: " + errnoText(errno));
}

void createNewFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // Failures here stay outside the try block, so an entry that was there before is not unlinked.
  if (fd.get() < 0) {
    if (errno == EEXIST) fail(path, "already exists");
    fail(path, openErrorText(errno));
  }
  // A file this call created and could not fill is removed again, never left half-written.
  try {
    if (fchmod(fd.get(), mode) != 0) fail(path, "cannot set its mode: " + errnoText(errno));
    writeAll(path, fd.get(), content);
    if (close(fd.release()) != 0) fail(path, "cannot close: " + errnoText(errno));
  } catch (...) {
    unlink(path.c_str());
    throw;
  }
}

void ensureOwnDirectory(const std::string& path, mode_t mode) { (void)OwnDirectory::ensure(path, mode); }

void removeQuietly(const std::string& path) noexcept { (void)unlink(path.c_str()); }

OwnDirectory OwnDirectory::ensure(const std::string& path, mode_t mode) { return openChecked(path, mode, true); }

OwnDirectory OwnDirectory::ifExists(const std::string& path, mode_t mode) { return openChecked(path, mode, false); }

// Tries the directory itself first and climbs only on ENOENT. For /a/b/c with just /a present, the
// call for /a/b creates it with 0700, then c gets the requested mode; /a is neither checked nor
// changed.
OwnDirectory OwnDirectory::openChecked(const std::string& path, mode_t mode, bool create) {
  if (create && mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    if (errno != ENOENT) fail(path, "cannot create: " + errnoText(errno));
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) fail(path, "cannot create: " + errnoText(ENOENT));
    (void)openChecked(path.substr(0, slash), 0700, true);
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail(path, "cannot create: " + errnoText(errno));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (!create && errno == ENOENT) return OwnDirectory(path, -1);
    // With O_DIRECTORY and O_NOFOLLOW together a link can be reported as either error, hence the
    // joint message.
    if (errno == ELOOP || errno == ENOTDIR) fail(path, "is a symbolic link or not a directory");
    fail(path, "cannot open: " + errnoText(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) fail(path, "cannot inspect: " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) fail(path, "is not a directory");
  // Must precede the fchmod below, since a process running as root could change the mode of
  // someone else's directory.
  if (st.st_uid != geteuid()) fail(path, "belongs to another user");
  // An older or hand-made directory loses what others could do in it.
  if ((st.st_mode & 07777) != mode && fchmod(fd.get(), mode) != 0)
    fail(path, "cannot set its mode: " + errnoText(errno));
  return OwnDirectory(path, fd.release());
}

void OwnDirectory::replaceFile(const std::string& name, std::span<const std::string_view> pieces,
                               mode_t mode) const {
  // The joined paths serve only error messages; the file operations use _fd and bare names.
  const std::string target = _path + "/" + name;
  // Named after this process, so that a later start can tell a leftover of a killed writer
  // from the file another process is writing right now.
  const std::string temp = temporaryPrefix(name) + std::to_string(getpid());
  const std::string tempPath = _path + "/" + temp;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(openat(_fd.get(), temp.c_str(), kFlags, mode));
  if (fd.get() < 0 && errno == EEXIST) {
    // Our own, from a write that failed half-way.
    unlinkat(_fd.get(), temp.c_str(), 0);
    fd.reset(openat(_fd.get(), temp.c_str(), kFlags, mode));
  }
  if (fd.get() < 0) fail(tempPath, "cannot create: " + errnoText(errno));
  try {
    // The umask may have taken bits away.
    if (fchmod(fd.get(), mode) != 0) fail(tempPath, "cannot set its mode: " + errnoText(errno));
    writeAllPieces(tempPath, fd.get(), pieces);
    // Syncing before the rename keeps a crash from leaving the final name on a file whose data
    // never reached the disk.
    if (fsync(fd.get()) != 0) fail(tempPath, "cannot sync: " + errnoText(errno));
    if (close(fd.release()) != 0) fail(tempPath, "cannot close: " + errnoText(errno));
    if (renameat(_fd.get(), temp.c_str(), _fd.get(), name.c_str()) != 0)
      fail(target, "cannot replace: " + errnoText(errno));
  } catch (...) {
    unlinkat(_fd.get(), temp.c_str(), 0);
    throw;
  }
  // By now the rename has happened, so an error here means the new content is in place but not
  // confirmed as durable.
  if (fsync(_fd.get()) != 0) fail(_path, "cannot sync: " + errnoText(errno));
}

// A temporary goes when its process no longer exists. Signal 0 only probes: ESRCH means no such
// process, while EPERM means one exists under another user, so its file stays.
void OwnDirectory::removeStaleTemporaries(const std::string& name) const {
  // closedir also closes the descriptor handed to fdopendir, so a duplicate is given away and _fd
  // stays open.
  int copy = dup(_fd.get());
  if (copy < 0) return;
  DIR* d = fdopendir(copy);
  if (!d) {
    close(copy);
    return;
  }
  const std::string prefix = temporaryPrefix(name);
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (!entry.starts_with(prefix)) continue;
    char* end = nullptr;
    long pid = strtol(e->d_name + prefix.size(), &end, 10);
    // The whole rest of the name must be a positive number: "x.tmp-1234" gives 1234, while
    // "x.tmp-12a" and "x.tmp-" are passed over.
    if (!end || *end != '\0' || pid <= 0) continue;
    // This process's own can only be a leftover: no write of it is under way while it looks.
    if (pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) stale.emplace_back(entry);
  }
  closedir(d);
  for (const std::string& s : stale) unlinkat(_fd.get(), s.c_str(), 0);
}

}  // namespace qm
