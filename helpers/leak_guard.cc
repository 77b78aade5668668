#include "helpers/leak_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "base/bypass_cgroup.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "helpers/app_bypass.h"
#include "helpers/boot_block.h"
#include "helpers/privileged_io.h"

namespace qm::helpers {
namespace {

// /proc/net/ipv6_route's flags (linux/route.h, linux/ipv6_route.h).
constexpr unsigned long kRouteUp = 0x0001;
constexpr unsigned long kRouteGateway = 0x0002;
constexpr unsigned long kRouteHost = 0x0004;
constexpr unsigned long kRouteReject = 0x0200;
constexpr unsigned long kRouteLocal = 0x80000000;

std::optional<unsigned long> hexNumber(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned long>(d);
  }
  return v;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string ipv6Text(const unsigned char bytes[16]) {
  char out[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, bytes, out, sizeof out) ? std::string(out) : std::string();
}

// One named set of the table: `typeAndFlags` as nft writes them, then its elements, if any.
template <typename Element, typename Append>
void appendSet(std::string& out, const char* name, const char* typeAndFlags, const std::vector<Element>& elements,
               Append append) {
  out.append("\tset ").append(name).append(" { ").append(typeAndFlags).append(";");
  if (!elements.empty()) {
    out.append(" elements = { ");
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i) out.append(", ");
      append(out, elements[i]);
    }
    out.append(" };");
  }
  out.append(" }\n");
}

void appendSet(std::string& out, const char* name, const char* typeAndFlags, const std::vector<std::string>& elements) {
  appendSet(out, name, typeAndFlags, elements, [](std::string& o, const std::string& e) { o.append(e); });
}

// What marks a connection of an application that goes around the tunnel ("qm").
constexpr std::uint32_t kAppsConnectionMark = 0x716d;

std::string hexMark(std::uint32_t mark) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(mark));
  return text;
}

std::string markerPath(const std::string& root) { return root + std::string(tunnel_paths::kGuardMarker); }

bool kernelHasIpv6() {
  struct stat st {};
  return ::stat("/proc/net/if_inet6", &st) == 0;
}

// The lines of a /proc file that `keep` wants, read a block at a time.
template <typename Keep>
std::string readProcLines(const char* path, Keep keep) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text, partial;
  if (!fd.valid()) return text;
  char buffer[65536];
  auto take = [&](std::string_view line) {
    if (keep(line)) text.append(line).push_back('\n');
  };
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::string_view block(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = block.find('\n')) != std::string_view::npos; block.remove_prefix(end + 1)) {
      if (partial.empty()) {
        take(block.substr(0, end));
      } else {
        partial.append(block.substr(0, end));
        take(partial);
        partial.clear();
      }
    }
    partial.append(block);
  }
  if (!partial.empty()) take(partial);
  return text;
}

std::string readProc(const char* path) {
  return readProcLines(path, [](std::string_view) { return true; });
}

}  // namespace

namespace {

// The main table's IPv4 routes without a gateway, asked of the kernel over rtnetlink as lines of
// /proc/net/route. Nothing when the kernel cannot be asked.
std::optional<std::string> onLinkIpv4RoutesFromNetlink() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return std::nullopt;
  const int one = 1;
  // Where the kernel can, it leaves the other tables out itself.
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  request.route.rtm_table = RT_TABLE_MAIN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return text;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (route->rtm_family != AF_INET || route->rtm_type != RTN_UNICAST) continue;
      std::uint32_t table = route->rtm_table, destination = 0, metric = 0;
      int oif = 0;
      bool viaAnother = false;
      int attributesLeft = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
        const std::size_t size = RTA_PAYLOAD(a);
        switch (a->rta_type) {
          case RTA_TABLE:
            if (size == 4) std::memcpy(&table, RTA_DATA(a), 4);
            break;
          case RTA_DST:
            if (size == 4) std::memcpy(&destination, RTA_DATA(a), 4);
            break;
          case RTA_OIF:
            if (size == 4) std::memcpy(&oif, RTA_DATA(a), 4);
            break;
          case RTA_PRIORITY:
            if (size == 4) std::memcpy(&metric, RTA_DATA(a), 4);
            break;
          case RTA_GATEWAY:
          case RTA_VIA:
          case RTA_MULTIPATH:
            viaAnother = true;
            break;
          default:
            break;
        }
      }
      char name[IF_NAMESIZE];
      if (table != RT_TABLE_MAIN || viaAnother || oif <= 0 || !::if_indextoname(static_cast<unsigned>(oif), name))
        continue;
      const std::uint32_t mask =
          route->rtm_dst_len == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - std::min<unsigned>(route->rtm_dst_len, 32)));
      char line[160];
      // The kernel's own line: addresses in its byte order, printed as a host-order number.
      std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%u\t%08X\t%d\t%u\t%u\n", name, destination, 0u,
                    static_cast<unsigned>(kRouteUp | (route->rtm_dst_len == 32 ? kRouteHost : 0)), 0, 0u, metric, mask,
                    0, 0u, 0u);
      text.append(line);
    }
  }
}

}  // namespace

std::string procOnLinkIpv4Routes() {
  // With a long bypass list the table holds a million routes through a gateway: the kernel is
  // asked over rtnetlink, which costs a fraction of /proc/net/route's text (128 bytes a route,
  // printed and parsed); /proc is the way only where rtnetlink cannot be asked.
  if (std::optional<std::string> lines = onLinkIpv4RoutesFromNetlink()) return std::move(*lines);
  bool heading = true;
  return readProcLines("/proc/net/route", [&](std::string_view line) {
    if (std::exchange(heading, false)) return true;
    const std::vector<std::string_view> w = words(line);
    return w.size() >= 3 && w[2] == "00000000";
  });
}

namespace {

// The table's text; `chunked`: the bypass ranges are left out and come as sets of their own
// (guardTableSteps), the IPv4 block jumping to the chain that accepts them.
std::string tableText(std::string_view table, const GuardRules& rules, bool chunked) {
  const std::string name(table);
  static const std::vector<net::Ipv4Prefix> kNoRanges;
  const std::vector<net::Ipv4Prefix>& bypass = chunked ? kNoRanges : rules.bypass4;
  std::vector<std::string> endpoints4, endpoints6;
  for (const Endpoint& e : rules.endpoints)
    (e.v6 ? endpoints6 : endpoints4).push_back(e.address + " . " + std::to_string(e.port));
  const bool guard6 = rules.ipv6 || rules.block;
  std::vector<std::string> cgroupMatches;
  for (const std::string& path : rules.apps.cgroups)
    cgroupMatches.push_back("socket cgroupv2 level " + std::to_string(bypass_cgroup::kSliceLevel) + " \"" + path + "\"");

  // Removed first (declared, then deleted): one transaction replaces a table that may or may
  // not be there.
  std::string t = guardRemovalText(table);
  // One allocation for the whole text: the bypass ranges are most of it.
  t.reserve(4096 + bypass.size() * 20);
  t += "table inet " + name + " {\n";
  const char* prefixes4 = "type ipv4_addr; flags interval; auto-merge";
  appendSet(t, "lan6", "type ipv6_addr; flags interval; auto-merge", rules.lan6);
  appendSet(t, "endpoint6", "type ipv6_addr . inet_service", endpoints6);
  if (rules.block) {
    appendSet(t, "lan4", prefixes4, rules.lan4);
    appendSet(t, "bypass4", prefixes4, bypass, net::appendIpv4Prefix);
    appendSet(t, "endpoint4", "type ipv4_addr . inet_service", endpoints4);
  }
  // The machine's own packets, and the tunnel's own to its endpoint (only the machine sends those).
  t += "\tchain output {\n";
  t += "\t\ttype filter hook output priority filter; policy accept;\n";
  t += "\t\toifname \"lo\" accept\n";
  t += "\t\toifname \"" + rules.tunnel + "\" accept\n";
  // The user's choice holds against the block and the IPv6 guard alike. Only the machine's own
  // sockets belong to a cgroup: what it passes on for others (the forward chain) never matches.
  for (const std::string& cgroup : cgroupMatches) t += "\t\t" + cgroup + " accept\n";
  if (guard6) t += "\t\tip6 daddr . udp dport @endpoint6 accept\n";
  if (rules.block) t += "\t\tip daddr . udp dport @endpoint4 accept\n";
  if (guard6) t += "\t\tmeta nfproto ipv6 jump ipv6_guard\n";
  if (rules.block) t += "\t\tmeta nfproto ipv4 jump ipv4_block\n";
  t += "\t}\n";
  // What the machine passes on for others (containers, virtual machines, a bridge, a shared
  // connection) obeys the same allow-list; what comes out of the tunnel is the tunnel's. The
  // tunnel's own traffic never takes this hook, and what a container sends into the tunnel
  // leaves at the second rule.
  t += "\tchain forward {\n";
  t += "\t\ttype filter hook forward priority filter; policy accept;\n";
  t += "\t\toifname \"" + rules.tunnel + "\" accept\n";
  t += "\t\tiifname \"" + rules.tunnel + "\" accept\n";
  if (guard6) t += "\t\tmeta nfproto ipv6 jump ipv6_guard\n";
  if (rules.block) t += "\t\tmeta nfproto ipv4 jump ipv4_block\n";
  t += "\t}\n";
  if (rules.block) {
    t += "\tchain ipv4_block {\n";
    t += "\t\tip daddr @bypass4 accept\n";
    if (chunked) t += "\t\tjump bypass4_sets\n";
    t += "\t\tip daddr @lan4 accept\n";
    t += "\t\tudp sport 68 udp dport 67 accept\n";
    t += "\t\tip daddr 255.255.255.255 accept\n";
    t += "\t\tmeta l4proto tcp reject with tcp reset\n";
    t += "\t\treject with icmp type admin-prohibited\n";
    t += "\t}\n";
  }
  if (guard6) {
    t += "\tchain ipv6_guard {\n";
    t += "\t\tip6 daddr { fe80::/10, ff02::/16 } accept\n";
    t += "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n";
    t += "\t\tudp sport 546 udp dport 547 accept\n";
    t += "\t\tip6 daddr @lan6 accept\n";
    // A TCP reset ends a connect at once; an ICMP error reaches a socket still inside its
    // connect() only at the next retransmission, a second later.
    t += "\t\tmeta l4proto tcp reject with tcp reset\n";
    t += "\t\treject with icmpv6 type admin-prohibited\n";
    t += "\t}\n";
  }
  if (chunked) t += "\tchain bypass4_sets {\n\t}\n";
  if (!cgroupMatches.empty() && rules.apps.mark) {
    // A route chain: a mark set here makes the kernel route the packet again, now past the
    // tunnel's table. The connection keeps a mark of ours, so its replies carry the tunnel's
    // mark back in (a strict reverse-path check looks them up as the kernel routed them out) and
    // only its packets are masqueraded.
    const std::string mark = hexMark(*rules.apps.mark);
    const std::string ours = hexMark(kAppsConnectionMark);
    t += "\tchain apps_route {\n";
    t += "\t\ttype route hook output priority mangle; policy accept;\n";
    for (const std::string& cgroup : cgroupMatches)
      t += "\t\t" + cgroup + " meta mark set " + mark + " ct mark set " + ours + "\n";
    t += "\t}\n";
    t += "\tchain apps_replies {\n";
    t += "\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    t += "\t\tct mark " + ours + " meta mark set " + mark + "\n";
    t += "\t}\n";
    t += "\tchain apps_source {\n";
    t += "\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
    t += "\t\tct mark " + ours + " oifname != \"" + rules.tunnel + "\" masquerade\n";
    t += "\t}\n";
  }
  t += "}\n";
  return t;
}

}  // namespace

std::string guardTableText(std::string_view table, const GuardRules& rules) {
  return tableText(table, rules, false);
}

std::vector<std::string> guardTableSteps(std::string_view table, const GuardRules& rules, std::size_t share) {
  if (share == 0) share = 1;
  if (!rules.block || rules.bypass4.size() <= share) return {tableText(table, rules, false)};
  // The table goes in first with the bypass allowance empty: while the ranges load, traffic to
  // them is blocked like everything else, never let out past the block. Each share then opens
  // its own ranges, and a failure on the way leaves the block whole.
  std::vector<std::string> steps{tableText(table, rules, true)};
  const std::string name(table);
  for (std::size_t from = 0, n = 1; from < rules.bypass4.size(); from += share, ++n) {
    const std::size_t to = std::min(rules.bypass4.size(), from + share);
    const std::string set = "bypass4_" + std::to_string(n);
    std::string t;
    t.reserve(256 + (to - from) * 20);
    t += "add set inet " + name + " " + set + " { type ipv4_addr; flags interval; auto-merge; elements = { ";
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) t += ", ";
      net::appendIpv4Prefix(t, rules.bypass4[i]);
    }
    t += " }; }\n";
    // The accept rides in the set's own transaction, into a chain that holds nothing else: the
    // transaction touches nothing already loaded, so nft's cost stays that of one share.
    t += "add rule inet " + name + " bypass4_sets ip daddr @" + set + " accept\n";
    steps.push_back(std::move(t));
  }
  return steps;
}

std::string guardRemovalText(std::string_view table) {
  const std::string name(table);
  return "table inet " + name + " {}\ndelete table inet " + name + "\n";
}

std::vector<std::string> onLinkIpv6Networks(std::string_view procIpv6Route, std::string_view tunnel) {
  std::vector<std::string> networks;
  text::LineReader lines(procIpv6Route);
  for (std::string_view line; lines.next(line);) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() != 10 || w[0].size() != 32) continue;
    const std::optional<unsigned long> length = hexNumber(w[1]);
    const std::optional<unsigned long> flags = hexNumber(w[8]);
    if (!length || !flags || *length == 0 || *length > 128) continue;
    if (!(*flags & kRouteUp) || (*flags & (kRouteGateway | kRouteReject | kRouteLocal))) continue;
    if (w[9] == "lo" || w[9] == tunnel) continue;
    unsigned char bytes[16];
    bool ok = true;
    for (int i = 0; i < 16 && ok; ++i) {
      const std::optional<unsigned long> b = hexNumber(w[0].substr(static_cast<std::size_t>(2 * i), 2));
      ok = b.has_value();
      if (ok) bytes[i] = static_cast<unsigned char>(*b);
    }
    if (!ok) continue;
    if (bytes[0] == 0xff || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80)) continue;
    const std::string network = ipv6Text(bytes) + "/" + std::to_string(*length);
    if (std::find(networks.begin(), networks.end(), network) == networks.end()) networks.push_back(network);
  }
  return networks;
}

std::vector<std::string> onLinkIpv4Networks(std::string_view procRoute, std::string_view tunnel) {
  std::vector<std::string> networks;
  text::LineReader lines(procRoute);
  for (std::string_view line; lines.next(line);) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: addresses in the kernel's
    // byte order, printed as a host-order hexadecimal number.
    const std::vector<std::string_view> w = words(line);
    if (w.size() < 8 || w[0] == "Iface" || w[0] == "lo" || w[0] == tunnel) continue;
    const std::optional<unsigned long> destination = hexNumber(w[1]);
    const std::optional<unsigned long> gateway = hexNumber(w[2]);
    const std::optional<unsigned long> flags = hexNumber(w[3]);
    const std::optional<unsigned long> mask = hexNumber(w[7]);
    if (!destination || !gateway || !flags || !mask || *gateway != 0 || *mask == 0) continue;
    if (!(*flags & kRouteUp) || (*flags & (kRouteGateway | kRouteReject))) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(*destination);
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) continue;
    const int length = __builtin_popcount(static_cast<unsigned>(*mask));
    const std::string network = std::string(text) + "/" + std::to_string(length);
    if (std::find(networks.begin(), networks.end(), network) == networks.end()) networks.push_back(network);
  }
  return networks;
}

std::vector<Endpoint> endpointsOf(std::string_view value) {
  std::vector<Endpoint> out;
  value = text::trimmed(value);
  std::string host;
  std::string_view port;
  if (value.starts_with("[")) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') return out;
    host = std::string(value.substr(1, close - 1));
    port = value.substr(close + 2);
  } else {
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return out;
    host = std::string(value.substr(0, colon));
    port = value.substr(colon + 1);
  }
  unsigned long number = 0;
  if (port.empty() || port.size() > 5) return out;
  for (char c : port) {
    if (c < '0' || c > '9') return out;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (number == 0 || number > 65535 || host.empty()) return out;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    Endpoint e;
    e.port = static_cast<std::uint16_t>(number);
    if (a->ai_family == AF_INET6) {
      e.v6 = true;
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else {
      continue;
    }
    e.address = text;
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  ::freeaddrinfo(found);
  return out;
}

bool routesAllIpv6(std::string_view allowedIps) {
  text::ListReader entries(allowedIps);
  for (std::string_view e; entries.next(e);) {
    const std::size_t slash = e.find('/');
    if (slash == std::string_view::npos || e.substr(slash + 1) != "0") continue;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, std::string(e.substr(0, slash)).c_str(), bytes) == 1) return true;
  }
  return false;
}

void putGuard(const std::string& root, GuardRules rules) {
  // The record first: a block in the kernel is never without it, so a reboot never opens what
  // the user closed.
  if (rules.block)
    keepBlockForBoot(root, rules);
  else
    forgetBlockForBoot(root);
  putGuardTable(root, std::move(rules));
}

// By value: a million bypass ranges are not copied on their way to the text.
void putGuardTable(const std::string& root, GuardRules rules) {
  // The applications around the tunnel are root's own record (app_bypass.h), never the caller's.
  rules.apps = currentAppExemption(root);
  if (!kernelHasIpv6()) rules.ipv6 = false;
  if (rules.empty()) {
    removeGuardTable(root);
    return;
  }
  const std::optional<std::string> nft = findSystemProgramIfAny(root, "nft");
  if (!nft) {
    if (rules.block) throw HelperError("nothing can be blocked: nft was not found; it comes with the nftables package");
    return;
  }
  GuardRules& withNetworks = rules;
  withNetworks.lan6 = onLinkIpv6Networks(readProc("/proc/net/ipv6_route"), rules.tunnel);
  if (rules.block) withNetworks.lan4 = onLinkIpv4Networks(procOnLinkIpv4Routes(), rules.tunnel);
  // The mark first: a table in the kernel is never without it. It says which table it is.
  UniqueFd marker(::open(markerPath(root).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  const std::string_view kind = rules.block ? "block\n" : "ipv6\n";
  if (!marker.valid() || ::fchmod(marker.get(), 0644) != 0 ||
      ::write(marker.get(), kind.data(), kind.size()) != static_cast<ssize_t>(kind.size()))
    throw HelperError("cannot create " + markerPath(root) + ": " + std::strerror(errno));
  // One transaction per step, each input dropped after its run, so nft never holds more than one
  // share of a long bypass list. The first step is the whole block; a failure after it keeps it.
  const char* failure = rules.block ? "the block could not be put in place"
                                    : "the guard that keeps IPv6 inside the tunnel could not be put in place";
  std::vector<std::string> steps = guardTableSteps(tunnel_paths::kGuardTable, withNetworks);
  for (std::string& step : steps) {
    runOrThrow({*nft, "-f", "-"}, step, failure);
    std::string().swap(step);
  }
}

void removeGuard(const std::string& root) {
  forgetBlockForBoot(root);
  removeGuardTable(root);
}

void removeGuardTable(const std::string& root) {
  // Only a table root put there is taken away: on a machine whose kernel has no nftables the
  // removal would fail at every down.
  if (!guardLeftover(root)) return;
  if (const std::optional<std::string> nft = findSystemProgramIfAny(root, "nft"))
    runOrThrow({*nft, "-f", "-"}, guardRemovalText(tunnel_paths::kGuardTable), "the tunnel's guard could not be removed");
  if (::unlink(markerPath(root).c_str()) != 0 && errno != ENOENT)
    throw HelperError("cannot remove " + markerPath(root) + ": " + std::strerror(errno));
}

void keepFreedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
}

bool guardLeftover(const std::string& root) {
  struct stat st {};
  return ::lstat(markerPath(root).c_str(), &st) == 0;
}

bool blockInPlace(const std::string& root) {
  UniqueFd fd(::open(markerPath(root).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  char buffer[8] = {};
  return fd.valid() && ::read(fd.get(), buffer, 5) == 5 && std::string_view(buffer, 5) == "block";
}

}  // namespace qm::helpers
