// IPv4 addresses, prefixes and interface names as the client and the root helpers both read
// them: one set of rules on both sides of the privilege boundary. No GLib, no allocation but
// for the texts given back, and every reader is a single linear pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

struct Ipv4 {
  std::uint32_t bits = 0;  // most significant byte first: 10.0.0.1 is 0x0A000001
  friend bool operator==(Ipv4, Ipv4) = default;
};

// An address with a prefix length. `lengthGiven` remembers whether the text spelled "/len":
// a bare address is a /32 that is written back bare.
struct Ipv4Prefix {
  Ipv4 address;
  unsigned length = 32;
  bool lengthGiven = false;
  friend bool operator==(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

// Four decimal numbers 0..255 separated by dots, nothing else. A number with a leading zero is
// refused: `ip` and inet_aton read "010" as octal 8, and "08" makes `ip -batch` stop.
std::optional<Ipv4> parseIpv4(std::string_view text);

// An address, optionally "/" and a length 0..32 (again without a leading zero).
std::optional<Ipv4Prefix> parseIpv4Prefix(std::string_view text);

// The network of `prefix`: host bits cleared (10.1.2.3/8 is 10.0.0.0/8). The kernel refuses a
// route whose address has host bits.
Ipv4Prefix networkOf(Ipv4Prefix prefix);

void appendIpv4(std::string& out, Ipv4 address);
// "a.b.c.d/len", or "a.b.c.d" for a bare address.
void appendIpv4Prefix(std::string& out, const Ipv4Prefix& prefix);
std::string toString(Ipv4 address);
std::string toString(const Ipv4Prefix& prefix);

// A name the kernel takes for a network interface and that `ip` reads as a name: 1 to 15
// letters, digits, '_', '.' or '-', and neither "." nor "..".
bool isInterfaceName(std::string_view text);

// The machine's ordinary way out: a gateway and the device it is reached through.
struct DefaultRoute {
  Ipv4 gateway;
  std::string device;
  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// From the output of `ip route show default`: the first line that starts "default via
// <IPv4 address>" and names "dev <interface>", both taken from that one line. A line whose next
// hop is not an IPv4 address ("default via inet6 fe80::1 dev eth0") or that has no device is
// skipped. Linear in the length of the text, whatever it holds.
std::optional<DefaultRoute> firstDefaultRoute(std::string_view ipRouteOutput);

}  // namespace qm::net
