/*
 * Accepts or refuses a route script by comparing it line by line with one fixed layout; nothing is
 * repaired or rewritten. checkRouteScript splits the text, checks the fixed lines at both ends,
 * then passes each line between the block markers to isRouteLine, which hands its words to the
 * address and name checks. The first mismatch throws, so a normal return means every line matched.
 */
#include "helpers/route_script_check.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qm::helpers {
namespace {

constexpr std::string_view kFirstLine = "#!/bin/bash";
constexpr std::string_view kBlockOpen = "ip -4 -force -batch - <<'BATCH'";
constexpr std::string_view kBlockClose = "BATCH";
constexpr std::string_view kLastLine = "exit 0";

[[noreturn]] void refuse(std::size_t lineNumber, const std::string& reason) {
  throw ScriptRefused("line " + std::to_string(lineNumber) + ": " + reason);
}

// 1 to 3 decimal digits, at most 255.
bool isOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 255;
}

bool isIpv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = s.find('.');
    std::string_view octet = part < 3 ? s.substr(0, dot) : s;
    // The first three parts each need a dot after them. The last takes all that is left, so in
    // "1.2.3.4.5" it is "4.5" and fails as an octet.
    if (part < 3 && dot == std::string_view::npos) return false;
    if (!isOctet(octet)) return false;
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

bool isIpv4Range(std::string_view s) {
  std::size_t slash = s.find('/');
  // Without a slash the range is a single address.
  if (slash == std::string_view::npos) return isIpv4(s);
  std::string_view length = s.substr(slash + 1);
  if (length.empty() || length.size() > 2) return false;
  unsigned value = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 32 && isIpv4(s.substr(0, slash));
}

// What the kernel takes as an interface name: 1 to 15 bytes.
bool isInterfaceName(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Exactly "route <verb> <range> via <gateway> dev <name>", single spaces.
bool isRouteLine(std::string_view line, std::string_view verb) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (true) {
    std::size_t space = line.find(' ', pos);
    // Two spaces in a row give an empty word, which breaks the count or the position of the words;
    // a tab stays inside its word and fails there.
    words.push_back(line.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return words.size() == 7 && words[0] == "route" && words[1] == verb && isIpv4Range(words[2]) &&
         words[3] == "via" && isIpv4(words[4]) && words[5] == "dev" && isInterfaceName(words[6]);
}

}  // namespace

void checkRouteScript(std::string_view text, std::string_view verb) {
  // The final line feed also guarantees at least one line and that the find below always succeeds.
  if (text.empty() || text.back() != '\n') throw ScriptRefused("does not end with a line feed");
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  const std::size_t n = lines.size();
  if (lines[0] != kFirstLine) refuse(1, "not the expected first line");
  if (n < 2) throw ScriptRefused("too short");
  if (lines[n - 1] != kLastLine) refuse(n, "not the expected last line");
  // Two lines are a complete script without routes.
  if (n == 2) return;
  if (lines[1] != kBlockOpen) refuse(2, "not the opening line of the route block");
  // The shortest block makes five lines: bash line, opening, one route, closing, exit. This must
  // come before the closing line is looked up from the end.
  if (n < 5) throw ScriptRefused("route block without routes");
  if (lines[n - 2] != kBlockClose) refuse(n - 1, "not the closing line of the route block");
  // A second "BATCH" in here is refused as well, so the here-document cannot end early and leave
  // later lines to the shell.
  for (std::size_t i = 2; i < n - 2; ++i)
    if (!isRouteLine(lines[i], verb)) refuse(i + 1, "not a route line of the expected form");
}

}  // namespace qm::helpers
