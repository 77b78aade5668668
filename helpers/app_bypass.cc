/*
 * Lets one calling user's cgroup slice out past the tunnel and works out the exemption each load
 * of the table needs. A request passes through the uid and path check, then the test that the
 * slice exists, then the record under /run, and last the caller's reload function. The record is
 * what ties requests together: currentAppExemption reads it back, keeps the users whose slice
 * exists at that moment, and adds the fwmark found in the output of `ip rule show`. Slices are
 * tested anew each time, so a recorded user without one is passed over, not removed.
 */
#include "helpers/app_bypass.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bypass_cgroup.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "helpers/privileged_io.h"

namespace qm::helpers {
namespace {

// Root's record of the users whose slice is exempt, one decimal uid a line, beside the guard's
// mark under /run.
constexpr std::string_view kRecordName = "quenmarrow_vpn.apps";
// A uid is at most 10 digits: the record of every possible user stays far below this.
constexpr std::size_t kRecordCap = 1024 * 1024;

// Accepts one spelling per uid: "0" and "1000" pass, "01000", "+5" and an empty text do not. Ten
// digits cannot overflow the 64-bit value, so the range test after the loop sees the true number.
// 4294967295 is refused because it is uid_t's -1, which system calls take as "no user"; 4294967294
// is the highest accepted.
std::optional<uid_t> uidOf(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(value);
}

// The slice is there, a real directory of its user's (a cgroup another user made could hold
// that user's processes).
bool sliceExists(uid_t uid) {
  // lstat does not follow a link in the last component, so a symlink to a directory fails the
  // S_ISDIR test.
  struct stat st {};
  const std::string path = cgroupRoot() + "/" + bypass_cgroup::slicePath(uid);
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Gives an empty list when the record is not there as our regular file. Lines that are no uid are
// skipped and repeats dropped, so one bad line does not cost the other users their exemption.
std::vector<uid_t> recordedUsers(const std::string& root) {
  std::vector<uid_t> users;
  UniqueFd runDir = openSystemDirectory(root + "/run");
  if (!isOurRegularFile(runDir.get(), std::string(kRecordName))) return users;
  const std::string shown = root + "/run/" + std::string(kRecordName);
  const std::string text = readOwnedFile(runDir.get(), std::string(kRecordName), ::geteuid(), kRecordCap, shown,
                                         "a record of users");
  text::LineReader lines(text);
  for (std::string_view line; lines.next(line);)
    if (const std::optional<uid_t> uid = uidOf(text::trimmed(line)))
      if (std::find(users.begin(), users.end(), *uid) == users.end()) users.push_back(*uid);
  return users;
}

// Rewrites the whole record with the new uid at its end; a uid already listed leaves the file
// untouched.
void recordUser(const std::string& root, uid_t uid) {
  std::vector<uid_t> users = recordedUsers(root);
  if (std::find(users.begin(), users.end(), uid) != users.end()) return;
  users.push_back(uid);
  std::string text;
  for (uid_t u : users) text += std::to_string(u) + "\n";
  UniqueFd runDir = openSystemDirectory(root + "/run");
  writeFileAtomically(runDir.get(), std::string(kRecordName), text, 0644, root + "/run/" + std::string(kRecordName));
}

// `ip rule show` of one family: what root's `ip` prints, or nothing when it cannot be run.
std::string ipRules(const std::string& ip, const char* family) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of `ip`; the copy dup2 puts on standard output does not
  // inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::execl(ip.c_str(), ip.c_str(), family, "rule", "show", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // The pipe is drained to its end before waitpid. Waiting first could hang: a child with more
  // output than the pipe holds blocks in write and never exits.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed exec (status 127), another error status or a death by signal gives empty text, which
  // tunnelFwmark reads as no rule.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

bool tunnelExists() { return ::if_nametoindex(std::string(tunnel_paths::kInterfaceName).c_str()) != 0; }

}  // namespace

// The two texts are only compared; the path returned is built from `caller`, so nothing the client
// typed travels further.
std::string checkedBypassPath(std::string_view uidText, std::string_view pathText, uid_t caller) {
  const std::optional<uid_t> uid = uidOf(uidText);
  if (!uid) throw HelperError("apps accepts only a user id in decimal");
  if (*uid != caller) throw HelperError("apps accepts only the calling user's own id");
  std::string path = bypass_cgroup::slicePath(caller);
  if (pathText != path) throw HelperError("apps accepts only the calling user's slice " + path);
  return path;
}

// Takes the first line that fits. For the sample line below, the words are "32765:", "not",
// "from", "all", "fwmark", "0xca6c", "lookup" and "51820"; the mark's digits "ca6c" read in base
// 16 give 51820.
std::optional<std::uint32_t> tunnelFwmark(std::string_view rules) {
  text::LineReader lines(rules);
  for (std::string_view line; lines.next(line);) {
    // "32765:	not from all fwmark 0xca6c lookup 51820", perhaps with "/0xffffffff" after the mark.
    std::vector<std::string_view> w;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) w.push_back(line.substr(start, i - start));
    }
    // The count must be exactly eight: a rule with a further selector, such as an interface, has
    // more words and is passed over.
    if (w.size() != 8 || w[1] != "not" || w[2] != "from" || w[3] != "all" || w[4] != "fwmark" || w[6] != "lookup")
      continue;
    // These are the system's standard tables, so a rule that leads to one of them is not the
    // tunnel's.
    if (w[7] == "main" || w[7] == "local" || w[7] == "default") continue;
    std::string_view mark = w[5].substr(0, w[5].find('/'));
    // "0x" and up to eight hex digits make ten characters, the width of a 32-bit mark.
    if (!mark.starts_with("0x") || mark.size() < 3 || mark.size() > 10) continue;
    char* end = nullptr;
    const std::string digits(mark.substr(2));
    const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
    // strtoul stops at the first character that is no hex digit, so anything left over
    // disqualifies the line. Zero is the mark of an unmarked packet and could not single out the
    // tunnel's.
    if (*end != '\0' || value == 0) continue;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

std::string cgroupRoot() {
  // Builds for tests may point at a scratch tree; an installed helper ignores the variable.
  if (QM_TEST_HOOKS)
    if (const char* dir = std::getenv("QUENMARROW_HELPER_CGROUP_ROOT"); dir && *dir == '/') return dir;
  return std::string(bypass_cgroup::kCgroupRoot);
}

AppExemption currentAppExemption(const std::string& root) {
  AppExemption apps;
  for (uid_t uid : recordedUsers(root))
    if (sliceExists(uid)) apps.cgroups.push_back(bypass_cgroup::slicePath(uid));
  // With no slice to exempt the mark has no use, and `ip` is not run at all.
  if (apps.cgroups.empty()) return apps;
  if (const std::optional<std::string> ip = findSystemProgramIfAny(root, "ip")) {
    apps.mark = tunnelFwmark(ipRules(*ip, "-4"));
    // A tunnel that routes only IPv6 has its rule in that family alone.
    if (!apps.mark) apps.mark = tunnelFwmark(ipRules(*ip, "-6"));
  }
  return apps;
}

void exemptCallersApps(std::string_view uidText, std::string_view pathText, void (*reload)()) {
  const uid_t caller = callerUid();
  const std::string path = checkedBypassPath(uidText, pathText, caller);
  if (!sliceExists(caller))
    throw HelperError(cgroupRoot() + "/" + path + " is not a cgroup of the calling user's");
  const std::string root = rootPrefix();
  recordUser(root, caller);
  // The caller is recorded before this return, so a table loaded later still finds the slice even
  // though there is nothing to reload now.
  if (!tunnelExists() && !guardLeftover(root)) return;
  // Without nft the application would go into the tunnel while the user was told otherwise.
  (void)findSystemProgram(root, "nft", "nftables");
  reload();
}

}  // namespace qm::helpers
