#include "platform/files/own_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace qm {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw FileError(path + ": " + why); }

std::string errnoText(int e) { return strerror(e); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

void checkOwnRegular(const std::string& path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) fail(path, "cannot inspect: " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) fail(path, "is not a regular file");
  if (st.st_uid != geteuid()) fail(path, "belongs to another user");
}

std::string openErrorText(int e) {
  if (e == ELOOP || e == EMLINK) return "is a symbolic link";
  if (e == EISDIR) return "is a directory";
  return "cannot open: " + errnoText(e);
}

}  // namespace

void writeOwnFile(const std::string& path, std::string_view content, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (fd.get() < 0) fail(path, openErrorText(errno));
  checkOwnRegular(path, fd.get());
  if (fchmod(fd.get(), mode) != 0) fail(path, "cannot set its mode: " + errnoText(errno));
  if (ftruncate(fd.get(), 0) != 0) fail(path, "cannot truncate: " + errnoText(errno));
  writeAll(path, fd.get(), content);
  if (close(fd.release()) != 0) fail(path, "cannot close: " + errnoText(errno));
}

void createNewFile(const std::string& path, std::string_view content, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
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

void ensureOwnDirectory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    if (errno != ENOENT) fail(path, "cannot create: " + errnoText(errno));
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) fail(path, "cannot create: " + errnoText(ENOENT));
    ensureOwnDirectory(path.substr(0, slash), 0700);
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail(path, "cannot create: " + errnoText(errno));
  }
  Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) fail(path, "is a symbolic link or not a directory");
    fail(path, "cannot open: " + errnoText(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) fail(path, "cannot inspect: " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) fail(path, "is not a directory");
  if (st.st_uid != geteuid()) fail(path, "belongs to another user");
  if ((st.st_mode & 07777) != mode && fchmod(fd.get(), mode) != 0)
    fail(path, "cannot set its mode: " + errnoText(errno));
}

void removeQuietly(const std::string& path) noexcept { (void)unlink(path.c_str()); }

}  // namespace qm
