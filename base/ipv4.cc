/*
 * Converts IPv4 addresses, prefixes and default routes between text and numbers. The internal
 * readers share a cursor that moves past what they accept, and the caller decides what may follow,
 * so one address reader serves a bare address, a prefix and a route line. After a refusal the
 * cursor and partly filled values are meaningless, and the public functions discard them.
 */
#include "base/ipv4.h"

#include "base/text.h"

namespace qm::net {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1..maxDigits digits without a leading zero, at most `max`, starting at
// `i`; `i` moves past it.
bool readNumber(std::string_view s, std::size_t& i, std::size_t maxDigits, unsigned max, unsigned& value) {
  const std::size_t start = i;
  value = 0;
  while (i < s.size() && isDigit(s[i])) {
    // Refusing the digit after the last permitted one also bounds `value`: with three digits it
    // never passes 999, so it cannot overflow before the comparison with `max`.
    if (i - start == maxDigits) return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
    ++i;
  }
  const std::size_t length = i - start;
  if (length == 0 || (length > 1 && s[start] == '0')) return false;
  return value <= max;
}

bool readIpv4(std::string_view s, std::size_t& i, Ipv4& out) {
  std::uint32_t bits = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    unsigned value = 0;
    if (!readNumber(s, i, 3, 255, value)) return false;
    bits = (bits << 8) | value;
  }
  out.bits = bits;
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<Ipv4> parseIpv4(std::string_view text) {
  std::size_t i = 0;
  Ipv4 address;
  if (!readIpv4(text, i, address) || i != text.size()) return std::nullopt;
  return address;
}

std::optional<Ipv4Prefix> parseIpv4Prefix(std::string_view text) {
  std::size_t i = 0;
  Ipv4Prefix prefix;
  if (!readIpv4(text, i, prefix.address)) return std::nullopt;
  // A bare address keeps the defaults, length 32 and lengthGiven false, so it does not compare
  // equal to the same address written with "/32".
  if (i == text.size()) return prefix;
  if (text[i] != '/') return std::nullopt;
  ++i;
  if (!readNumber(text, i, 2, 32, prefix.length) || i != text.size()) return std::nullopt;
  prefix.lengthGiven = true;
  return prefix;
}

Ipv4Prefix networkOf(Ipv4Prefix prefix) {
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For length 8 the
  // shift is 24 and the mask 0xFF000000. The length must not exceed 32.
  const std::uint32_t mask = prefix.length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix.length);
  prefix.address.bits &= mask;
  return prefix;
}

void appendIpv4(std::string& out, Ipv4 address) {
  char text[16];
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (address.bits >> shift) & 0xff;
    if (octet >= 100) text[n++] = static_cast<char>('0' + octet / 100);
    // The test is on the whole octet, not on its tens digit, so 105 keeps its middle zero.
    if (octet >= 10) text[n++] = static_cast<char>('0' + octet / 10 % 10);
    text[n++] = static_cast<char>('0' + octet % 10);
    if (shift > 0) text[n++] = '.';
  }
  out.append(text, n);
}

void appendIpv4Prefix(std::string& out, const Ipv4Prefix& prefix) {
  appendIpv4(out, prefix.address);
  if (!prefix.lengthGiven) return;
  out.push_back('/');
  if (prefix.length >= 10) out.push_back(static_cast<char>('0' + prefix.length / 10));
  out.push_back(static_cast<char>('0' + prefix.length % 10));
}

std::string toString(Ipv4 address) {
  std::string out;
  appendIpv4(out, address);
  return out;
}

std::string toString(const Ipv4Prefix& prefix) {
  std::string out;
  appendIpv4Prefix(out, prefix);
  return out;
}

bool isInterfaceName(std::string_view text) {
  // The kernel's name buffer holds 16 bytes including the terminator, hence 15.
  if (text.empty() || text.size() > 15 || text == "." || text == "..") return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<DefaultRoute> firstDefaultRoute(std::string_view text) {
  constexpr std::string_view kStart = "default via ";
  text::LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    if (!line.starts_with(kStart)) continue;
    line.remove_prefix(kStart.size());
    std::size_t i = 0;
    Ipv4 gateway;
    if (!readIpv4(line, i, gateway) || (i < line.size() && !isBlank(line[i]))) continue;
    // The words after the next hop: "dev <name>" anywhere among them.
    std::optional<std::string_view> device;
    std::string_view previous;
    while (i < line.size()) {
      while (i < line.size() && isBlank(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      std::string_view word = line.substr(start, i - start);
      if (word.empty()) break;
      // Comparing with the preceding word finds the name wherever "dev" stands: "proto dhcp dev
      // eth0" gives "eth0".
      if (previous == "dev") {
        device = word;
        break;
      }
      previous = word;
    }
    // An unusable device name drops this line only; the search goes on with the next.
    if (device && isInterfaceName(*device)) return DefaultRoute{gateway, std::string(*device)};
  }
  return std::nullopt;
}

}  // namespace qm::net
