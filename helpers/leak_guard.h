// What keeps traffic from leaving outside the tunnel while it is up: one nftables table of the
// inet family (IPv4 and IPv6 in one place), named after the tunnel, replaced whole in one
// `nft -f` transaction, so the kernel never holds half of it.
//
// The tunnel tool routes IPv6 only where the configuration's AllowedIPs name it; without an
// IPv6 default route there (every connect with a bypass list, every configuration without IPv6)
// the machine's own IPv6 route would carry every IPv6 connection past the tunnel with the
// user's real address. While the tunnel is up, IPv6 may then leave only:
//
//   through the tunnel, or to the loopback
//   to link-local and link-scope multicast addresses (the LAN's plumbing)
//   as neighbour discovery and router solicitation, and as DHCPv6 to its servers
//   to the LAN's own on-link IPv6 networks, as the kernel's routes name them
//   to the tunnel's own endpoint (its port), when that is an IPv6 address
//
// and everything else is rejected at once (TCP with a reset, the rest with an ICMPv6 error), so
// applications fail fast instead of hanging.
//
// With the kill switch on (a block), the same table lets nothing leave but through the tunnel,
// IPv4 and IPv6 alike, whether or not the tunnel is there, until the user's disconnect:
//
//   through the tunnel, or to the loopback
//   the tunnel's own packets to its endpoint
//   to the bypass ranges (they are meant to go direct)
//   to the LAN's own on-link networks, as DHCP, and the LAN's IPv6 plumbing as above
//
// Both hold for what the machine sends and for what it passes on for others (containers,
// virtual machines, bridges: the forward hook), except that only the machine's own packets may
// go to the endpoint, and what comes out of the tunnel may go anywhere. The table stays one
// input struct (GuardRules) turned into one text: a new kind of exemption is a new field and
// a few lines of the builder.
//
// Sockets of the cgroups the user chose to run around the tunnel (app_bypass.h) are let out
// on the output and route hooks before either list is asked, IPv4 and IPv6, and while the tunnel is up they carry its fwmark,
// so its policy rule sends them by the main table, masqueraded out the uplink.
//
// Built from root's copy of the configuration and root's copy of the PostUp script (the bypass
// ranges, as one interval set however many) and the kernel's routing table, never from text the
// client passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"

namespace qm::helpers {

// Where the tunnel's own packets go.
struct Endpoint {
  std::string address;  // canonical text
  bool v6 = false;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The applications that go around the tunnel: their cgroups (paths below the unified
// hierarchy's root, each a slice at bypass_cgroup::kSliceLevel) and the tunnel's fwmark, when
// the tunnel is up and routes by one.
struct AppExemption {
  std::vector<std::string> cgroups;
  std::optional<std::uint32_t> mark;
};

struct GuardRules {
  std::string tunnel;                 // the tunnel's interface
  bool ipv6 = false;                  // IPv6 leaves through the tunnel or not at all
  bool block = false;                 // nothing leaves but through the tunnel (the kill switch)
  std::vector<std::string> lan6;      // on-link IPv6 networks, "address/length"
  std::vector<std::string> lan4;      // on-link IPv4 networks, "address/length"
  // The bypass ranges: up to hundreds of thousands, kept as numbers and written straight into
  // the table's text (no string per range).
  std::vector<net::Ipv4Prefix> bypass4;
  std::vector<Endpoint> endpoints;
  AppExemption apps;
  // Nothing to guard and no application to route around the tunnel: the table is not needed.
  bool empty() const { return !ipv6 && !block && apps.cgroups.empty(); }
};

// The whole `nft -f` input that puts the table in place, replacing any table of that name.
std::string guardTableText(std::string_view table, const GuardRules& rules);

// How many bypass ranges one set of the table holds. `nft` holds a whole transaction's input
// several times over (a 200,000-range set costs it 156 MiB), and adding to a set that is already
// loaded first fetches every element the table holds; a NEW set of its own per transaction costs
// the same flat amount however much is loaded already. So a longer list goes in as one set per
// share, each created with its elements in a transaction of its own.
constexpr std::size_t kBypassSetShare = 100000;
// The `nft -f` inputs that put the table in place, in order. Up to `share` bypass ranges (and
// for the IPv6 guard alone): guardTableText alone. Beyond: first the table as guardTableText
// makes it but with no bypass range, its IPv4 block jumping to an empty chain `bypass4_sets`
// where the bypass accept sits; then, for each share of the list in turn, a new set
// `bypass4_N` (N from 1) with its ranges and the rule in `bypass4_sets` that accepts it.
std::vector<std::string> guardTableSteps(std::string_view table, const GuardRules& rules,
                                         std::size_t share = kBypassSetShare);
// The input that removes the table; fine when there is none.
std::string guardRemovalText(std::string_view table);

// The on-link IPv6 networks of /proc/net/ipv6_route: routes without a gateway on an interface
// other than the loopback and `tunnel`, link-local and multicast left out (the table lets
// those through by their own rules).
std::vector<std::string> onLinkIpv6Networks(std::string_view procIpv6Route, std::string_view tunnel);

// The addresses of an Endpoint value ("192.0.2.1:51820", "[2001:db8::1]:51820",
// "vpn.example.net:51820"); a name is resolved as the tunnel tool resolves it. Nothing when the
// value is not of that shape or the name does not resolve.
std::vector<Endpoint> endpointsOf(std::string_view value);

// /proc/net/route's heading and its routes without a gateway, read a block at a time.
std::string procOnLinkIpv4Routes();

// The on-link IPv4 networks of /proc/net/route: routes without a gateway on an interface other
// than the loopback and `tunnel`.
std::vector<std::string> onLinkIpv4Networks(std::string_view procRoute, std::string_view tunnel);

// Whether `allowedIps` (an AllowedIPs value) sends every IPv6 address into the tunnel.
bool routesAllIpv6(std::string_view allowedIps);

// Puts the table in place with root's own `nft` (under `root`), and leaves the mark that says
// so, holding "block" or "ipv6" (what the client reads back). For the IPv6 guard alone: without
// IPv6 in the kernel there is nothing to guard and without nftables on the machine there is no
// way to; both leave no table and are no failure. A block without nftables fails. Any failure
// of `nft` is a HelperError with its first line. A block is also kept for the next boot
// (boot_block.h); anything else forgets that record.
void putGuard(const std::string& root, GuardRules rules);
// Removes the table, the mark and the boot's record; fine when there is none.
void removeGuard(const std::string& root);
// The table and the mark alone, the boot's record left as it is (the boot puts in place what
// the record says).
void putGuardTable(const std::string& root, GuardRules rules);
void removeGuardTable(const std::string& root);
// A block's text and the files it is built from run to megabytes, each made once and dropped:
// memory freed is kept for the next one instead of going back to the kernel and coming back
// as fresh pages, which is where most of a block's own time went. Called first in main().
void keepFreedMemory();

// The mark is there: a table may be in the kernel.
bool guardLeftover(const std::string& root);
// The mark says the table blocks.
bool blockInPlace(const std::string& root);

}  // namespace qm::helpers
