/*
 * Turns the rules of a block into a text record on disk and that record back into the guard's
 * table. keepBlockForBoot writes what bootBlockText gives, and refreshBlockFromRecord reads it
 * through parseBootBlock and hands the result to putGuardTable. putBootBlock is the cautious way
 * in, acting only when a record exists and neither the tunnel's interface nor a guard leftover is
 * there. The writer and the parser must change together, since the parser refuses any line it does
 * not know.
 */
#include "helpers/boot_block.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/ipv4.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "helpers/privileged_io.h"

namespace qm::helpers {
namespace {

// Written as the first line and compared character for character when read, so a change to this
// text makes records already on disk unreadable.
constexpr std::string_view kHeader = "# the kill switch's block, put in place again at boot";
// 100,000 ranges take about 2 MB; far beyond that is a mistaken file.
constexpr std::size_t kRecordCap = 256 * 1024 * 1024;

std::string stateDirPath(const std::string& root) { return root + std::string(tunnel_paths::kStateDir); }
std::string recordPath(const std::string& root) { return stateDirPath(root) + "/" + std::string(kBootBlockName); }

// /var/lib/quenmarrow_vpn, root's own; invalid when it is not there and not wanted.
UniqueFd openStateDir(const std::string& root, bool create) {
  // The parent is fixed here while the folder's name comes from the end of kStateDir, so kStateDir
  // has to lie directly under /var/lib.
  const std::string lib = root + "/var/lib";
  if (create && !root.empty()) {
    // A test's root may lack the folders every installed system has.
    for (const std::string& dir : {root + "/var", lib})
      if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);
  }
  UniqueFd parent(::open(lib.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    // Only a missing folder counts as "no record" for callers that do not create it; any other
    // failure throws, so it is not mistaken for a block nobody wants.
    if (!create && errno == ENOENT) return parent;
    throw HelperError("cannot open " + lib + ": " + std::strerror(errno));
  }
  const std::string name(tunnel_paths::kStateDir.substr(tunnel_paths::kStateDir.rfind('/') + 1));
  return create ? ensurePrivateDirectory(parent.get(), name, 0755, stateDirPath(root))
                : openPrivateDirectoryIfExists(parent.get(), name, stateDirPath(root));
}

bool nothingOfOursInPlace(const std::string& root) {
  return ::if_nametoindex(std::string(tunnel_paths::kInterfaceName).c_str()) == 0 && !guardLeftover(root);
}

// Five digits at most, so the sum cannot overflow before the range test: "51820" passes, "0",
// "65536" and "080" do not.
std::optional<std::uint16_t> portOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n == 0 || n > 65535 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

std::string bootBlockText(const GuardRules& rules) {
  std::string out;
  out.reserve(64 + rules.bypass4.size() * 26);
  out.append(kHeader).push_back('\n');
  for (const Endpoint& e : rules.endpoints)
    out.append(e.v6 ? "endpoint6 " : "endpoint ").append(e.address).append(" ").append(std::to_string(e.port)).push_back('\n');
  for (const net::Ipv4Prefix& range : rules.bypass4) {
    out.append("bypass ");
    net::appendIpv4Prefix(out, range);
    out.push_back('\n');
  }
  return out;
}

// Reads back what bootBlockText writes. The record holds neither the tunnel's name nor the two
// flags, so the name comes from the caller and both flags are set on here.
GuardRules parseBootBlock(std::string_view text, std::string_view tunnel) {
  GuardRules rules;
  rules.tunnel = std::string(tunnel);
  rules.block = true;
  rules.ipv6 = true;
  text::LineReader lines(text);
  // Throws on every call, and the code below counts on it: *prefix and *port are read with no
  // further test. The path is shown without a root prefix because none is passed in.
  auto refuse = [&](const char* why) {
    throw HelperError(recordPath("") + " line " + std::to_string(lines.number()) + ": " + why);
  };
  std::string_view line;
  if (!lines.next(line) || line != kHeader) refuse("not the block's record");
  while (lines.next(line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) refuse("not a line of the record");
    const std::string_view kind = line.substr(0, space), value = line.substr(space + 1);
    if (kind == "bypass") {
      const std::optional<net::Ipv4Prefix> prefix = net::parseIpv4Prefix(value);
      if (!prefix) refuse("not an IPv4 range");
      rules.bypass4.push_back(*prefix);
    } else if (kind == "endpoint" || kind == "endpoint6") {
      const std::size_t gap = value.find(' ');
      if (gap == std::string_view::npos) refuse("an endpoint without a port");
      Endpoint e;
      e.v6 = kind == "endpoint6";
      e.address = std::string(value.substr(0, gap));
      // Sixteen bytes hold an address of either family. The converted form is thrown away:
      // inet_pton only proves the text is an address of the family its keyword names.
      unsigned char bytes[16];
      const std::optional<std::uint16_t> port = portOf(value.substr(gap + 1));
      if (!port || ::inet_pton(e.v6 ? AF_INET6 : AF_INET, e.address.c_str(), bytes) != 1)
        refuse("not an endpoint's address and port");
      e.port = *port;
      rules.endpoints.push_back(std::move(e));
    } else {
      refuse("not a line of the record");
    }
  }
  // Blocking without the tunnel's own way out would keep it from ever coming back.
  if (rules.endpoints.empty()) refuse("no endpoint");
  return rules;
}

// Creates the state folder when needed, then compares the full text, so a change in the order of
// ranges also counts as a new block.
void keepBlockForBoot(const std::string& root, const GuardRules& rules) {
  UniqueFd dir = openStateDir(root, true);
  const std::string text = bootBlockText(rules);
  // The same block again (the switch flipped, a reroute): a record that already says so is
  // not written and synced to disk a second time.
  if (isOurRegularFile(dir.get(), std::string(kBootBlockName)) &&
      readOwnedFile(dir.get(), std::string(kBootBlockName), ::geteuid(), kRecordCap, recordPath(root),
                    "the block's record") == text)
    return;
  writeFileAtomically(dir.get(), std::string(kBootBlockName), text, 0600, recordPath(root));
}

// The folder is not created just to remove something from it; without it there is nothing to
// forget.
void forgetBlockForBoot(const std::string& root) {
  UniqueFd dir = openStateDir(root, false);
  if (dir.valid()) removeEntry(dir.get(), std::string(kBootBlockName), recordPath(root));
}

// Looks at the entry, not its content: a damaged record still counts as wanted, and the error
// comes when putBootBlock goes on to parse it.
bool blockWantedAtBoot(const std::string& root) {
  UniqueFd dir = openStateDir(root, false);
  return dir.valid() && isOurRegularFile(dir.get(), std::string(kBootBlockName));
}

bool bootUnitEnabled(const std::string& root) {
  auto rootsOwn = [](const std::string& path) {
    struct stat st {};
    // lstat judges the entry itself, so a unit file that is a symlink does not count as enabled.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  };
  return rootsOwn(root + std::string(tunnel_paths::kBootUnitFile)) &&
         rootsOwn(root + std::string(tunnel_paths::kSystemConfigFile));
}

// Having no record is a normal boot and returns quietly, whereas a direct call of
// refreshBlockFromRecord without the state folder throws.
void putBootBlock(const std::string& root) {
  if (blockWantedAtBoot(root) && nothingOfOursInPlace(root)) refreshBlockFromRecord(root);
}

void refreshBlockFromRecord(const std::string& root) {
  UniqueFd dir = openStateDir(root, false);
  if (!dir.valid()) throw HelperError("no block to follow the network: " + recordPath(root) + " is not there");
  const std::string text =
      readOwnedFile(dir.get(), std::string(kBootBlockName), ::geteuid(), kRecordCap, recordPath(root), "the block's record");
  // The whole record is parsed before putGuardTable is entered, so a bad line throws while the
  // table in place is still untouched.
  putGuardTable(root, parseBootBlock(text, tunnel_paths::kInterfaceName));
}

}  // namespace qm::helpers
