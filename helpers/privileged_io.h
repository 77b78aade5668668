// File and process primitives for the programs that run as root through pkexec. Everything a
// user could have placed is opened without following a link and checked on the open
// descriptor; everything written for root goes into directories only root can write, through a
// temporary file that is renamed into place.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace qm::helpers {

// A refusal or a failed step. Its text is one line for standard error and never holds anything
// read from a file.
class HelperError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user on whose behalf we run: PKEXEC_UID when pkexec set it, else the real uid.
uid_t callerUid();

// The prefix put before every root-side directory: empty in use, a scratch directory in tests.
// pkexec clears the environment, so no caller can set it through pkexec.
std::string rootPrefix();

// Opens `path` as a directory owned by `owner`; a link in the last component is refused.
UniqueFd openOwnedDirectory(const std::string& path, uid_t owner);

// Reads the regular file `name` (relative to `dirFd`, or an absolute path with AT_FDCWD), owned
// by `owner`, at most `cap` bytes; memory grows with the file, not with the limit. `shown` names
// the file in error texts, `what` the kind of file whose limit it broke ("a tunnel
// configuration").
std::string readOwnedFile(int dirFd, const std::string& name, uid_t owner, std::size_t cap,
                          const std::string& shown, std::string_view what);

// The same file read a piece at a time: `piece` is called with each piece in order (never
// empty), so that however long the file is, only one piece is held here.
void readOwnedFileInPieces(int dirFd, const std::string& name, uid_t owner, std::size_t cap, const std::string& shown,
                           std::string_view what, const std::function<void(std::string_view)>& piece);

// Where awg-quick is looked for, in the order of systemd's own search path. pkexec's PATH has
// no /usr/local, so both helpers search these themselves and run the tool by its full path.
inline constexpr std::array<std::string_view, 6> kProgramDirs = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                                "/usr/bin",        "/sbin",           "/bin"};

// The full path of the program `name` in the first of kProgramDirs (under `root`) that holds it
// as a root-owned program no one else can change; when there is none, the error names the
// folders searched and `package`, which provides the tool.
std::string findSystemProgram(const std::string& root, std::string_view name, std::string_view package);
// The same for a program the machine may well not have: nothing when it has none.
std::optional<std::string> findSystemProgramIfAny(const std::string& root, std::string_view name);
std::string findAwgQuick(const std::string& root);
// `ip`, for the same reason: pkexec's PATH is not the system's and may change.
std::string findIp(const std::string& root);

// The program `name` in this program's own folder, by its full path, when it and every folder
// above it can be changed by root alone (it is run as root, later, by someone else); a
// HelperError otherwise.
std::string siblingProgram(std::string_view name);

// Makes `name` inside `parentFd` a directory of ours with exactly `mode`, creating it when it is
// missing. An existing link, non-directory or directory of another owner is refused.
UniqueFd ensurePrivateDirectory(int parentFd, const std::string& name, mode_t mode, const std::string& shown);

// The same for an existing directory only; gives an invalid UniqueFd when it does not exist.
UniqueFd openPrivateDirectoryIfExists(int parentFd, const std::string& name, const std::string& shown);

// Opens a directory that only root can change (/run, /etc/systemd/system): links are followed.
UniqueFd openSystemDirectory(const std::string& path);

// True when `name` in `dirFd` is a regular file of ours (a link does not count).
bool isOurRegularFile(int dirFd, const std::string& name);

// Removes `name` in `dirFd`; a missing file is fine. Throws on any other failure.
void removeEntry(int dirFd, const std::string& name, const std::string& shown);

// The next piece of a file's content or a program's input, valid until the next call; empty
// once there is no more.
using InputSource = std::function<std::string_view()>;

// A file written under a temporary name beside its final name and renamed into place by
// commit(). Dropped without commit, the temporary file is removed again, so a step that fails
// half-way leaves the old files as they were.
class StagedFile {
 public:
  StagedFile(int dirFd, std::string name, std::string_view content, mode_t mode, std::string shown);
  // The content produced piece by piece as it is written.
  StagedFile(int dirFd, std::string name, const InputSource& content, mode_t mode, std::string shown);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  void commit();

 private:
  int _dirFd;
  std::string _name;
  std::string _tempName;
  std::string _shown;
  bool _committed = false;
};

// Writes a file atomically (StagedFile and commit at once).
void writeFileAtomically(int dirFd, const std::string& name, std::string_view content, mode_t mode,
                         const std::string& shown);

// Runs a program found on PATH with the inherited environment and standard streams; gives its
// exit status (128 + signal number when killed). Throws when it cannot be started.
int runProgram(const std::vector<std::string>& argv);

// How a program run by runFeeding ended: its exit status (128 + signal number when killed) and
// what it wrote to standard error.
struct ProgramOutcome {
  int status = 0;
  bool exited = false;  // ended by itself rather than by a signal
  std::string stderrText;
};

// Runs the program at the absolute path argv[0] (no PATH search) with `input` on its standard
// input and its standard error collected; standard output is inherited. The input is written
// while the program reads it. Throws when the program cannot be started.
ProgramOutcome runFeeding(const std::vector<std::string>& argv, std::string_view input);

// The same, with the input produced piece by piece while the program reads it, so that however
// long it is, only one piece is ever held here.
ProgramOutcome runFeeding(const std::vector<std::string>& argv, const InputSource& next);

// Runs the program as runFeeding does, and throws unless it exits with status 0: "`what`: NAME
// ended with status N (the first line of its standard error)".
void runOrThrow(const std::vector<std::string>& argv, std::string_view input, const std::string& what);

// Replaces this process with the program; returns only by throwing.
[[noreturn]] void execProgram(const std::vector<std::string>& argv);

}  // namespace qm::helpers
