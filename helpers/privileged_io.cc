/*
 * Does the file and process work of a helper that acts with root's rights for a calling user.
 * Files and folders are opened by descriptor, and the checks on kind, owner and size run on that
 * descriptor, so what was checked is what is then used. New content is staged beside its target,
 * synced and renamed over it. Programs are looked up with checks on who can change them, then run
 * by fork and exec, with a pipe that tells a failed exec from a program's own exit status.
 * Failures surface as HelperError with a text that names the path or program.
 */
#include "helpers/privileged_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>

#include "base/root_only.h"
#include "base/text.h"

namespace qm::helpers {
namespace {

// `at` and `name` locate the entry again, only to tell a link from other kinds in the text:
// opened with O_DIRECTORY | O_NOFOLLOW, a link gives ENOTDIR rather than ELOOP.
std::string openFailure(const std::string& shown, int err, int at = AT_FDCWD, const std::string& name = "") {
  struct stat st {};
  // `err` arrives by value, so this second look at the entry cannot disturb the errno being
  // reported.
  if (err == ENOTDIR && ::fstatat(at, name.empty() ? shown.c_str() : name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    err = ELOOP;
  switch (err) {
    case ELOOP:
      return shown + " is a symbolic link";
    case ENOENT:
      return shown + " does not exist";
    case ENOTDIR:
      return shown + " is not a directory";
    default:
      return "cannot open " + shown + ": " + std::strerror(err);
  }
}

// The pointers borrow the strings of `argv`, which must outlive them and stay unchanged; the
// closing null is what exec needs to find the end. Callers build the list before fork, so the
// child allocates nothing.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

HelperError tooLargeError(const std::string& shown, unsigned long long size, std::size_t cap, std::string_view what) {
  return HelperError(shown + " is " + std::to_string(size) + " bytes, over the limit of " + std::to_string(cap) +
                     " bytes for " + std::string(what));
}

}  // namespace

// Under pkexec the real uid is already root's, so the user who asked is known from PKEXEC_UID
// alone; without that variable the real uid is the caller's.
uid_t callerUid() {
  const char* text = std::getenv("PKEXEC_UID");
  if (!text) return ::getuid();
  std::string_view s(text);
  // Ten digits are enough for a 32-bit uid (4294967295 has ten) and keep the sum below far from
  // overflowing its 64 bits.
  if (s.empty() || s.size() > 10) throw HelperError("PKEXEC_UID is not a user id");
  unsigned long long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw HelperError("PKEXEC_UID is not a user id");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // The highest value is (uid_t)-1, which system calls read as "no id": 4294967294 passes,
  // 4294967295 is refused.
  if (value >= std::numeric_limits<uid_t>::max()) throw HelperError("PKEXEC_UID is not a user id");
  return static_cast<uid_t>(value);
}

// The result goes straight in front of absolute paths, so it is either empty (the real root) or
// starts with a slash and does not end in one.
std::string rootPrefix() {
  // Only builds for tests move root's folders; an installed helper ignores the variable.
  if (!QM_TEST_HOOKS) return "";
  const char* text = std::getenv("QUENMARROW_HELPER_ROOT");
  if (!text || !*text) return "";
  std::string root(text);
  // The prefix ends up in a systemd unit and in awg-quick's hook lines: keep it plain.
  bool plain = root[0] == '/';
  // The cast matters: isalnum is undefined for a negative char, which bytes above 127 are where
  // char is signed.
  for (char c : root)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-')) plain = false;
  if (!plain) throw HelperError("QUENMARROW_HELPER_ROOT must be a plain absolute path");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The loop above stops at one character, so "/srv/t//" has become "/srv/t", while "/" is left
  // over and must turn into the empty prefix.
  return root == "/" ? "" : root;
}

// A link as the last part of `path` is refused. Callers go on from the returned descriptor, so
// renaming the folder afterwards does not change which one they work in.
UniqueFd openOwnedDirectory(const std::string& path, uid_t owner) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw HelperError(openFailure(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw HelperError("cannot inspect " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw HelperError(path + " is not a directory");
  if (st.st_uid != owner) throw HelperError(path + " does not belong to the calling user");
  return fd;
}

namespace {

// Opens what readOwnedFile reads, with its checks; gives the file's size.
UniqueFd openOwnedFile(int dirFd, const std::string& name, uid_t owner, std::size_t cap, const std::string& shown,
                       std::string_view what, std::size_t& size) {
  // O_NONBLOCK: a FIFO planted at the path must not hang us on open.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // From here on the questions go to the descriptor, not the name: swapping the entry after the
  // open changes nothing about the file being judged.
  if (!fd.valid()) throw HelperError(openFailure(shown, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw HelperError("cannot inspect " + shown + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw HelperError(shown + " is not a regular file");
  if (st.st_uid != owner) throw HelperError(shown + " does not belong to the calling user");
  // Refuses by the recorded size before a byte is read; the readers count again, since the file
  // may grow after this.
  if (static_cast<unsigned long long>(st.st_size) > cap) throw tooLargeError(shown, static_cast<unsigned long long>(st.st_size), cap, what);
  size = static_cast<std::size_t>(st.st_size);
  return fd;
}

}  // namespace

std::string readOwnedFile(int dirFd, const std::string& name, uid_t owner, std::size_t cap,
                          const std::string& shown, std::string_view what) {
  std::size_t size = 0;
  UniqueFd fd = openOwnedFile(dirFd, name, owner, cap, shown, what, size);
  // Sized by the file, not by the limit; a file that grows while it is read still stops at it.
  std::string content;
  // The extra byte leaves room for the read that reports the end: a 10-byte file gets 11 bytes,
  // the first read fills 10 and the next returns 0 without the buffer growing.
  content.resize(std::min(size, cap) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == content.size()) {
      // The buffer can reach cap + 1 bytes and no more; filling that proves the file is over the
      // limit, and the check after the loop throws.
      if (content.size() > cap) break;
      // With a limit of 100 and a file first seen at 60 bytes, the buffer goes from 61 to 101, not
      // 122.
      content.resize(std::min(content.size() * 2, cap + 1));
    }
    ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw HelperError("cannot read " + shown + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) throw tooLargeError(shown, got, cap, what);
  content.resize(got);
  return content;
}

// For files too large to hold at once. Pieces are at most 1 MiB and break wherever a read ends,
// also in the middle of a line. Each view is valid only during its call, as the buffer is reused.
// An error can come after some pieces were handed over, so the receiver must not treat them as the
// whole file until this returns.
void readOwnedFileInPieces(int dirFd, const std::string& name, uid_t owner, std::size_t cap, const std::string& shown,
                           std::string_view what, const std::function<void(std::string_view)>& piece) {
  std::size_t size = 0;
  UniqueFd fd = openOwnedFile(dirFd, name, owner, cap, shown, what, size);
  std::string buffer(std::size_t{1} << 20, '\0');
  std::size_t got = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw HelperError("cannot read " + shown + ": " + std::strerror(errno));
    }
    if (n == 0) return;
    got += static_cast<std::size_t>(n);
    // A file that grows while it is read still stops at the limit.
    if (got > cap) throw tooLargeError(shown, got, cap, what);
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Takes the first acceptable match in the order of kProgramDirs. A folder or file that fails a
// check is passed over, not reported, and the search goes on with the next folder.
std::optional<std::string> findSystemProgramIfAny(const std::string& root, std::string_view name) {
  for (std::string_view folder : kProgramDirs) {
    const std::string dir = root + std::string(folder);
    // Root's own program in a folder only root can change: a folder or file another user can
    // write would let them choose what runs as root.
    struct stat st {};
    // Not even a sticky one: nobody else may put a name there ahead of the later folders.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !rootonly::onlyRootCanChange(st, ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
      continue;
    const std::string path = dir + "/" + std::string(name);
    // stat follows links, so a program installed as a link is judged by the file it leads to,
    // while the path returned is the link's own.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) && rootonly::onlyRootCanChange(st, ::geteuid())) return path;
  }
  return std::nullopt;
}

std::string findSystemProgram(const std::string& root, std::string_view name, std::string_view package) {
  if (std::optional<std::string> found = findSystemProgramIfAny(root, name)) return *found;
  std::string searched;
  for (std::size_t i = 0; i < kProgramDirs.size(); ++i) {
    // Puts commas between the folders and "or" before the last: three folders read "a, b or c".
    searched += i == 0 ? "" : i + 1 == kProgramDirs.size() ? " or " : ", ";
    searched += kProgramDirs[i];
  }
  throw HelperError(std::string(name) + " was not found in " + searched + "; it comes with the " +
                    std::string(package) + " package");
}

std::string siblingProgram(std::string_view name) {
  char self[4096];
  // /proc/self/exe is the kernel's link to the running binary, so the folder does not depend on
  // argv[0] or the working directory. readlink adds no terminating zero; the length comes from
  // `n`.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw HelperError(std::string("cannot find this program's folder: ") + std::strerror(errno));
  std::string path(self, static_cast<std::size_t>(n));
  // Keeps the slash: "/opt/x/helper" gives "/opt/x/" and then the name.
  path = path.substr(0, path.rfind('/') + 1) + std::string(name);
  const std::string refusal = path + " can be changed by someone other than root";
  struct stat st {};
  // lstat, so that a link in the program's place fails the regular-file test below instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0) throw HelperError(path + " does not exist");
  if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) throw HelperError(refusal);
  // Every folder above it too; in a sticky folder (/tmp) others may add names but not move root's.
  if (!rootonly::rootOwnedFile(path, ::geteuid())) throw HelperError(refusal);
  return path;
}

std::string findAwgQuick(const std::string& root) { return findSystemProgram(root, "awg-quick", "amneziawg-tools"); }

std::string findIp(const std::string& root) { return findSystemProgram(root, "ip", "iproute2"); }

namespace {

UniqueFd openPrivateDirectoryAt(int parentFd, const std::string& name, const std::string& shown, bool mustExist) {
  UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // With `mustExist` false a missing folder is an answer, given as an invalid descriptor; other
    // failures to open still throw.
    if (errno == ENOENT && !mustExist) return UniqueFd();
    throw HelperError(openFailure(shown, errno, parentFd, name));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw HelperError("cannot inspect " + shown + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw HelperError(shown + " is not a directory");
  if (st.st_uid != ::geteuid()) throw HelperError(shown + " does not belong to root");
  return fd;
}

}  // namespace

UniqueFd ensurePrivateDirectory(int parentFd, const std::string& name, mode_t mode, const std::string& shown) {
  // An existing entry is fine at this point: the open that follows refuses it if it is a link, not
  // a directory or another user's.
  if (::mkdirat(parentFd, name.c_str(), mode) != 0 && errno != EEXIST)
    throw HelperError("cannot create " + shown + ": " + std::strerror(errno));
  UniqueFd fd = openPrivateDirectoryAt(parentFd, name, shown, true);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw HelperError("cannot inspect " + shown + ": " + std::strerror(errno));
  // mkdirat's mode is cut by the umask (0755 under umask 077 comes out as 0700), and a folder from
  // an earlier run may have another mode. The mask 07777 compares the setuid, setgid and sticky
  // bits too.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
    throw HelperError("cannot set the mode of " + shown + ": " + std::strerror(errno));
  return fd;
}

// Gives an invalid descriptor when there is no such folder, so callers must test valid() before
// using it.
UniqueFd openPrivateDirectoryIfExists(int parentFd, const std::string& name, const std::string& shown) {
  return openPrivateDirectoryAt(parentFd, name, shown, false);
}

// Unlike openOwnedDirectory, this follows a link at `path` and does not look at the owner.
UniqueFd openSystemDirectory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw HelperError(openFailure(path, errno));
  return fd;
}

// False covers a missing entry, a link, another owner and a failed lookup alike, so it does not
// prove that the name is free.
bool isOurRegularFile(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// A missing entry counts as removed, which makes repeating the call harmless. A link is removed
// itself, not its target; a directory is an error.
void removeEntry(int dirFd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
    throw HelperError("cannot remove " + shown + ": " + std::strerror(errno));
}

StagedFile::StagedFile(int dirFd, std::string name, std::string_view content, mode_t mode, std::string shown)
    : StagedFile(dirFd, std::move(name), [given = false, content]() mutable -> std::string_view {
        // An empty piece ends the input, so the second call must give one. `content` is read only
        // while the constructor runs and need not outlive it.
        if (given) return {};
        given = true;
        return content;
      }, mode, std::move(shown)) {}

// Writes and syncs the whole content under a temporary name; the target is untouched until
// commit(). The directory's descriptor is borrowed and must stay open as long as this object
// lives.
StagedFile::StagedFile(int dirFd, std::string name, const InputSource& content, mode_t mode, std::string shown)
    : _dirFd(dirFd), _name(std::move(name)), _shown(std::move(shown)) {
  // The directory is root's own, so a unique name is enough; O_EXCL still refuses a leftover.
  static unsigned counter = 0;
  // For the name "a" in process 42 the first file is ".a.new.42.0". Being in the target's own
  // directory keeps the later rename within one filesystem.
  _tempName = "." + _name + ".new." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  UniqueFd fd(::openat(_dirFd, _tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) throw HelperError("cannot create a file beside " + _shown + ": " + std::strerror(errno));
  // The destructor does not run for a constructor that throws, so the temporary file has to be
  // removed here.
  try {
    // The mode given to openat is cut by the umask; this sets it exactly.
    if (::fchmod(fd.get(), mode) != 0)
      throw HelperError("cannot set the mode of " + _shown + ": " + std::strerror(errno));
    for (std::string_view piece = content(); !piece.empty(); piece = content()) {
      std::size_t done = 0;
      while (done < piece.size()) {
        ssize_t n = ::write(fd.get(), piece.data() + done, piece.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw HelperError("cannot write " + _shown + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
      }
    }
    // Before the rename, so that a crash cannot leave the final name on a file whose content had
    // not reached the disk.
    if (::fsync(fd.get()) != 0) throw HelperError("cannot write " + _shown + ": " + std::strerror(errno));
  } catch (...) {
    ::unlinkat(_dirFd, _tempName.c_str(), 0);
    throw;
  }
}

StagedFile::~StagedFile() {
  if (!_committed) ::unlinkat(_dirFd, _tempName.c_str(), 0);
}

void StagedFile::commit() {
  // The rename replaces an old file in one step: readers find the old content or the new. If it
  // fails, `_committed` stays false and the destructor clears the temporary file away.
  if (::renameat(_dirFd, _tempName.c_str(), _dirFd, _name.c_str()) != 0)
    throw HelperError("cannot put " + _shown + " in place: " + std::strerror(errno));
  _committed = true;
  ::fsync(_dirFd);
}

void writeFileAtomically(int dirFd, const std::string& name, std::string_view content, mode_t mode,
                         const std::string& shown) {
  StagedFile file(dirFd, name, content, mode, shown);
  file.commit();
}

// The child keeps this process's standard streams, and execvp searches PATH when the name has no
// slash. A non-zero status is returned, not thrown; death by a signal gives 128 plus its number,
// so SIGKILL (9) gives 137.
int runProgram(const std::vector<std::string>& argv) {
  // The child reports a failed exec through a close-on-exec pipe: silence means it started.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw HelperError(std::string("cannot create a pipe: ") + std::strerror(errno));
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  std::vector<char*> args = argvPointers(argv);
  pid_t pid = ::fork();
  if (pid < 0) throw HelperError("cannot run " + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    ::execvp(args[0], args.data());
    // The child ends with _exit, so it does not run the parent's exit handlers or flush its copied
    // stdio buffers a second time.
    int err = errno;
    ssize_t ignored = ::write(writeEnd.get(), &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // The parent's copy must be closed first, or the read below would wait forever for an end that
  // this process itself holds off.
  writeEnd = UniqueFd();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  // The child is reaped before a failed exec is reported, so no zombie is left behind by the
  // throw.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw HelperError("cannot wait for " + argv[0] + ": " + std::strerror(errno));
  }
  if (n == static_cast<ssize_t>(sizeof childErr)) throw HelperError("cannot run " + argv[0] + ": " + std::strerror(childErr));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

ProgramOutcome runFeeding(const std::vector<std::string>& argv, std::string_view input) {
  bool given = false;
  return runFeeding(argv, [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return input;
  });
}

// Runs argv[0] by its path, without a PATH search, and feeds it pieces until `next` gives an empty
// one. Standard output is inherited. A bad exit is reported in the outcome; a HelperError means
// that the program could not be started or waited for.
ProgramOutcome runFeeding(const std::vector<std::string>& argv, const InputSource& next) {
  // Standard error goes to an anonymous file, read once the program has ended: it can never
  // fill up and stall the program while this process is still writing its input.
  UniqueFd errFile(::memfd_create("stderr", MFD_CLOEXEC));
  if (!errFile.valid()) throw HelperError(std::string("cannot create a file for standard error: ") + std::strerror(errno));
  int inFds[2];
  if (::pipe2(inFds, O_CLOEXEC) != 0) throw HelperError(std::string("cannot create a pipe: ") + std::strerror(errno));
  UniqueFd inRead(inFds[0]);
  UniqueFd inWrite(inFds[1]);
  int reportFds[2];
  if (::pipe2(reportFds, O_CLOEXEC) != 0) throw HelperError(std::string("cannot create a pipe: ") + std::strerror(errno));
  UniqueFd reportRead(reportFds[0]);
  UniqueFd reportWrite(reportFds[1]);
  std::vector<char*> args = argvPointers(argv);
  pid_t pid = ::fork();
  if (pid < 0) throw HelperError("cannot run " + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies.
    if (::dup2(inRead.get(), 0) < 0 || ::dup2(errFile.get(), 2) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    int err = errno;
    ssize_t ignored = ::write(reportWrite.get(), &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // While this process held a read end, writing to a program that had gone would block on a full
  // pipe instead of failing with EPIPE. The report pipe's write end is closed so that its read can
  // see the end.
  inRead = UniqueFd();
  reportWrite = UniqueFd();
  // A program that stops reading early makes the rest of the input moot, not an error here.
  void (*oldPipe)(int) = ::signal(SIGPIPE, SIG_IGN);
  bool reading = true;
  for (std::string_view piece = next(); reading && !piece.empty(); piece = next()) {
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = ::write(inWrite.get(), piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Ends the feeding, though the loop's step still asks the source for one more piece, which
        // is dropped.
        reading = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // This is the program's end of input; it must come before the wait, or a program reading to the
  // end and this process would wait for each other.
  inWrite = UniqueFd();
  ::signal(SIGPIPE, oldPipe);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw HelperError("cannot wait for " + argv[0] + ": " + std::strerror(errno));
  }
  if (n == static_cast<ssize_t>(sizeof childErr)) throw HelperError("cannot run " + argv[0] + ": " + std::strerror(childErr));
  ProgramOutcome outcome;
  // Tells a program that exited with 137 from one killed by signal 9, as both give the same
  // `status`.
  outcome.exited = WIFEXITED(status);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
  struct stat st {};
  if (::fstat(errFile.get(), &st) == 0 && st.st_size > 0) {
    outcome.stderrText.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < outcome.stderrText.size()) {
      // The child shared this descriptor's offset and left it after its last write; pread reads
      // from the start regardless.
      ssize_t r = ::pread(errFile.get(), outcome.stderrText.data() + got, outcome.stderrText.size() - got,
                          static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    outcome.stderrText.resize(got);
  }
  return outcome;
}

// For callers to whom anything but status 0 is a failure. The error carries the first non-blank
// line of standard error, such as "<what>: nft ended with status 1 (<line>)".
void runOrThrow(const std::vector<std::string>& argv, std::string_view input, const std::string& what) {
  const ProgramOutcome outcome = runFeeding(argv, input);
  if (outcome.exited && outcome.status == 0) return;
  std::string line;
  text::LineReader lines(outcome.stderrText);
  for (std::string_view l; lines.next(l);)
    if (!text::trimmed(l).empty()) {
      line = std::string(text::trimmed(l));
      break;
    }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is shown.
  throw HelperError(what + ": " + argv[0].substr(argv[0].rfind('/') + 1) + " ended with status " +
                    std::to_string(outcome.status) + (line.empty() ? "" : " (" + line + ")"));
}

// Comes back only by throwing. On success the process image is replaced and no destructor runs, so
// a StagedFile not yet committed would leave its temporary file behind.
void execProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args = argvPointers(argv);
  ::execvp(args[0], args.data());
  throw HelperError("cannot run " + argv[0] + ": " + std::strerror(errno));
}

}  // namespace qm::helpers
