#include "helpers/dns_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/root_only.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "helpers/privileged_io.h"
#include "helpers/tunnel_config_check.h"

namespace qm::helpers {
namespace {

using namespace tunnel_paths;

// Far beyond any real resolv.conf; it only keeps a mistaken file from filling root's memory.
constexpr std::size_t kResolvConfCap = 1024 * 1024;

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters, digits, '-' and '_' in dot-separated labels, starting with a letter or digit: it
// reaches resolvectl and resolvconf as an argument and a line, and must read as neither an
// option nor a second keyword.
bool isDomainName(std::string_view s) {
  if (s.empty() || s.size() > 253 || !isAlnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

std::optional<std::string> canonicalAddress(const std::string& text) {
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(family, text.c_str(), bytes) != 1) return std::nullopt;
  if (!::inet_ntop(family, bytes, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

// The programs that may take the servers, looked for as root looks for every program.
std::optional<std::string> resolvectlOf(const DnsPlaces& p) { return findSystemProgramIfAny(p.root, "resolvectl"); }
std::optional<std::string> resolvconfOf(const DnsPlaces& p) { return findSystemProgramIfAny(p.root, "resolvconf"); }

// ---- /etc/resolv.conf, read and written where it is ----------------------------------------

// The file behind the path, links followed: only root may be able to change it, since root
// writes into it. Gives an invalid descriptor when there is no file.
UniqueFd openResolvConf(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return fd;
    throw HelperError("cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw HelperError("cannot inspect " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw HelperError(path + " is not a regular file");
  if (!rootonly::onlyRootCanChange(st, ::geteuid())) throw HelperError(path + " can be changed by someone other than root");
  return fd;
}

std::optional<std::string> readResolvConf(const std::string& path) {
  UniqueFd fd = openResolvConf(path, O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw HelperError("cannot read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kResolvConfCap) throw HelperError(path + " is larger than any resolver file");
  }
  return content;
}

// In place: the path may be a link (NetworkManager's file under /run, systemd-resolved's stub)
// or a bind mount (a network namespace); a rename would replace the link or fail on the mount.
void writeResolvConf(const std::string& path, std::string_view content) {
  UniqueFd fd = openResolvConf(path, O_WRONLY);
  if (!fd.valid()) {
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) throw HelperError("cannot create " + path + ": " + std::strerror(errno));
  }
  if (::ftruncate(fd.get(), 0) != 0) throw HelperError("cannot write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pwrite(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw HelperError("cannot write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw HelperError("cannot write " + path + ": " + std::strerror(errno));
}

void removeResolvConf(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw HelperError("cannot remove " + path + ": " + std::strerror(errno));
}

// systemd-resolved answers for the machine: the file is its link, or names only its stub.
bool resolvedServesTheMachine(const DnsPlaces& p) {
  char target[4096];
  const ssize_t n = ::readlink(p.resolvConf().c_str(), target, sizeof target - 1);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find("run/systemd/resolve/") != std::string_view::npos)
    return true;
  std::optional<std::string> text;
  try {
    text = readResolvConf(p.resolvConf());
  } catch (const HelperError&) {
    return false;
  }
  if (!text) return false;
  bool stub = false;
  text::LineReader lines(*text);
  for (std::string_view line; lines.next(line);) {
    line = text::trimmed(line);
    if (!line.starts_with("nameserver")) continue;
    const std::string_view server = text::trimmed(line.substr(10));
    if (server != "127.0.0.53" && server != "127.0.0.54") return false;
    stub = true;
  }
  return stub;
}

// ---- the state folder -------------------------------------------------------------------------

UniqueFd openStateDir(const DnsPlaces& p, bool create) {
  const std::string lib = p.root + "/var/lib";
  if (create && p.root.size() > 0) {
    // A test's root may lack the folders every installed system has.
    for (const std::string& dir : {p.root + "/var", lib})
      if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);  // whatever the umask
  }
  UniqueFd parent(::open(lib.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (!create && errno == ENOENT) return parent;
    throw HelperError("cannot open " + lib + ": " + std::strerror(errno));
  }
  const std::string name(kStateDir.substr(kStateDir.rfind('/') + 1));
  return create ? ensurePrivateDirectory(parent.get(), name, 0755, p.stateDir())
                : openPrivateDirectoryIfExists(parent.get(), name, p.stateDir());
}

// One of root's records: nothing when there is none; a HelperError when the entry is not root's
// own regular file of a resolver file's size.
std::optional<std::string> readState(int dirFd, std::string_view name, const DnsPlaces& p) {
  struct stat st {};
  if (::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return std::nullopt;
  return readOwnedFile(dirFd, std::string(name), ::geteuid(), kResolvConfCap, p.stateDir() + "/" + std::string(name),
                       "a resolver file");
}

// Puts a record that cannot be used out of the way under a dated name, where an administrator
// finds it and no later up or down trips over it; gives the text that reports it.
std::string moveAside(int dirFd, std::string_view name, const DnsPlaces& p, const std::string& why) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc {};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = std::string(name) + ".unusable-" + stamp;
  if (::faccessat(dirFd, aside.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) aside += "." + std::to_string(::getpid());
  const std::string shown = p.stateDir() + "/" + std::string(name);
  if (::renameat(dirFd, std::string(name).c_str(), dirFd, aside.c_str()) != 0)
    return why + "; it could not be moved aside: " + std::strerror(errno);
  return why + "; moved aside as " + p.stateDir() + "/" + aside;
}

void writeState(int dirFd, std::string_view name, std::string_view content, const DnsPlaces& p) {
  writeFileAtomically(dirFd, std::string(name), content, 0644, p.stateDir() + "/" + std::string(name));
}

// The file backend, from what is in the file now. `current` becomes the original to restore
// unless it is root's own text.
void takeOverFile(const DnsPlaces& p, const std::optional<std::string>& current, const std::string& ours) {
  UniqueFd dir = openStateDir(p, true);
  const bool recorded = readState(dir.get(), kOurResolvConfName, p).has_value();
  if (recorded && current == ours) return;
  // The original first, then the record of what root writes: a record never exists without
  // the original it stands for (a record alone means there was no file).
  if (current)
    writeState(dir.get(), kSavedResolvConfName, *current, p);
  else
    removeEntry(dir.get(), std::string(kSavedResolvConfName), p.stateDir() + "/" + std::string(kSavedResolvConfName));
  writeState(dir.get(), kOurResolvConfName, ours, p);
  writeResolvConf(p.resolvConf(), ours);
}

std::string resolvconfName(const DnsPlaces& p) {
  // Where resolvconf orders interfaces by a prefix ("tun.*"), the tunnel takes that prefix, as
  // the tunnel tool does.
  std::string prefix;
  try {
    // A missing file (or a link) throws, and leaves the name without a prefix.
    const std::string order = p.root + "/etc/resolvconf/interface-order";
    const std::string text = readOwnedFile(AT_FDCWD, order, ::geteuid(), kResolvConfCap, order, "a resolver file");
    text::LineReader lines(text);
    for (std::string_view line; lines.next(line);) {
      line = text::trimmed(line);
      if (line.size() < 2 || line.back() != '*') continue;
      const std::string_view word = line.substr(0, line.size() - 1);
      if (std::all_of(word.begin(), word.end(), [](char c) { return isAlnum(c) || c == '-'; })) {
        prefix = std::string(word) + ".";
        break;
      }
    }
  } catch (const HelperError&) {
    prefix.clear();
  }
  return prefix + p.interfaceName;
}

std::string resolvconfInput(const DnsSettings& dns) {
  std::string text;
  for (const std::string& server : dns.servers) text += "nameserver " + server + "\n";
  if (!dns.search.empty()) {
    text += "search";
    for (const std::string& domain : dns.search) text += " " + domain;
    text += "\n";
  }
  return text;
}

}  // namespace

DnsSettings parseDnsEntries(const std::vector<std::string>& values) {
  DnsSettings dns;
  for (const std::string& value : values) {
    text::ListReader entries(value);
    for (std::string_view entry; entries.next(entry);) {
      if (isNameServerEntry(entry)) {
        std::optional<std::string> address = canonicalAddress(std::string(entry));
        if (!address) throw HelperError("a DNS entry that looks like an address is not one");
        dns.servers.push_back(std::move(*address));
      } else {
        if (!isDomainName(entry)) throw HelperError("a DNS entry is neither an address nor a domain name");
        dns.search.emplace_back(entry);
      }
    }
  }
  // The configuration check refuses longer lists; root's own record is read back the same way.
  if (dns.servers.size() > kMaxNameServers || dns.search.size() > kMaxSearchDomains)
    throw HelperError("more name servers or search domains than the resolver uses");
  return dns;
}

std::string dnsLine(const DnsSettings& dns) {
  std::string line;
  for (const auto* list : {&dns.servers, &dns.search})
    for (const std::string& entry : *list) line += (line.empty() ? "" : ", ") + entry;
  return line;
}

std::string resolvConfText(const DnsSettings& dns) {
  return "# Written by Quenmarrow VPN while its tunnel is up; the previous file comes back when it goes down.\n" +
         resolvconfInput(dns);
}

std::string DnsPlaces::resolvConf() const { return root + std::string(kResolvConf); }
std::string DnsPlaces::stateDir() const { return root + std::string(kStateDir); }

void applyDns(const DnsPlaces& p, const DnsSettings& dns) {
  if (dns.empty()) return;
  if (std::optional<std::string> resolvectl = resolvectlOf(p); resolvectl && resolvedServesTheMachine(p)) {
    const std::string what = "systemd-resolved did not take the tunnel's name servers";
    if (!dns.servers.empty()) {
      std::vector<std::string> servers = {*resolvectl, "dns", p.interfaceName};
      servers.insert(servers.end(), dns.servers.begin(), dns.servers.end());
      runOrThrow(servers, "", what);
    }
    // "~." makes the tunnel's link the one every name is asked on; search domains follow it.
    std::vector<std::string> domains = {*resolvectl, "domain", p.interfaceName, "~."};
    domains.insert(domains.end(), dns.search.begin(), dns.search.end());
    runOrThrow(domains, "", what);
    runOrThrow({*resolvectl, "default-route", p.interfaceName, "true"}, "", what);
    return;
  }
  if (std::optional<std::string> resolvconf = resolvconfOf(p)) {
    const std::string name = resolvconfName(p);
    // Recorded first: a registration is never without the record that takes it back.
    UniqueFd dir = openStateDir(p, true);
    writeState(dir.get(), kResolvconfRecordName, name, p);
    runOrThrow({*resolvconf, "-a", name, "-m", "0", "-x"}, resolvconfInput(dns),
               "resolvconf did not take the tunnel's name servers");
    return;
  }
  takeOverFile(p, readResolvConf(p.resolvConf()), resolvConfText(dns));
}

void reapplyDns(const DnsPlaces& p, const DnsSettings& dns) {
  UniqueFd dir = openStateDir(p, false);
  if (!dir.valid() || !readState(dir.get(), kOurResolvConfName, p)) return;
  takeOverFile(p, readResolvConf(p.resolvConf()), resolvConfText(dns));
}

void restoreDns(const DnsPlaces& p) {
  std::vector<std::string> problems;
  UniqueFd dir;
  try {
    dir = openStateDir(p, false);
  } catch (const HelperError& e) {
    problems.push_back(e.what());
  }
  if (!dir.valid()) {
    if (!problems.empty()) throw HelperError(problems.front());
    return;
  }
  const std::string shownOurs = p.stateDir() + "/" + std::string(kOurResolvConfName);
  const std::string shownSaved = p.stateDir() + "/" + std::string(kSavedResolvConfName);
  // A record that cannot be read, or does not hold what root writes, is moved aside: nothing
  // is restored from it, and it never stands in a later up's or down's way.
  auto take = [&](std::string_view name, auto&& usable) -> std::optional<std::string> {
    try {
      std::optional<std::string> record = readState(dir.get(), name, p);
      if (!record || usable(*record)) return record;
      problems.push_back(moveAside(dir.get(), name, p, p.stateDir() + "/" + std::string(name) + " is damaged"));
    } catch (const HelperError& e) {
      problems.push_back(moveAside(dir.get(), name, p, e.what()));
    }
    return std::nullopt;
  };
  const bool oursThere = ::faccessat(dir.get(), std::string(kOurResolvConfName).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  const bool savedThere = ::faccessat(dir.get(), std::string(kSavedResolvConfName).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  const std::optional<std::string> ours = take(kOurResolvConfName, [](const std::string& text) {
    return text.starts_with(resolvConfText({}));
  });
  const std::optional<std::string> saved = take(kSavedResolvConfName, [](const std::string&) { return true; });
  if (ours) {
    std::optional<std::string> current;
    try {
      current = readResolvConf(p.resolvConf());
    } catch (const HelperError& e) {
      // Not a file root wrote (those are small and root's own): it is somebody's newer one.
      problems.push_back(std::string(e.what()) + "; it was left as it is");
    }
    // Written over since (a network change while no client watched, the machine's own
    // start-up): that file is the newer one and stays.
    if (current == *ours) {
      try {
        if (saved)
          writeResolvConf(p.resolvConf(), *saved);
        else if (!savedThere)  // a record without an original: there was no file
          removeResolvConf(p.resolvConf());
        else
          problems.push_back(p.resolvConf() + " keeps the tunnel's name servers: its original could not be read");
      } catch (const HelperError& e) {
        problems.push_back(e.what());
        if (saved) problems.push_back(moveAside(dir.get(), kSavedResolvConfName, p, "the original was not restored"));
      }
    }
  } else if (oursThere && saved) {
    // Without root's record nobody can tell whether the file is still root's: the original is
    // kept for an administrator rather than written over a file that may be newer.
    problems.push_back(moveAside(dir.get(), kSavedResolvConfName, p, "the original was not restored"));
  }
  for (const std::string& shown : {shownOurs, shownSaved}) {
    try {
      removeEntry(dir.get(), shown.substr(shown.rfind('/') + 1), shown);
    } catch (const HelperError& e) {
      problems.push_back(e.what());
    }
  }
  const std::optional<std::string> name = take(kResolvconfRecordName, [](const std::string& text) {
    return isDomainName(text) && text.size() <= 64;
  });
  if (name) {
    try {
      // -f: no complaint when the registration is gone already.
      if (std::optional<std::string> resolvconf = resolvconfOf(p)) (void)runFeeding({*resolvconf, "-d", *name, "-f"}, "");
      removeEntry(dir.get(), std::string(kResolvconfRecordName),
                  p.stateDir() + "/" + std::string(kResolvconfRecordName));
    } catch (const HelperError& e) {
      problems.push_back(e.what());
    }
  }
  if (problems.empty()) return;
  std::string line = problems.front();
  for (std::size_t i = 1; i < problems.size(); ++i) line += "; " + problems[i];
  throw HelperError(line);
}

}  // namespace qm::helpers
