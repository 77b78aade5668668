#include "helpers/tunnel_config_check.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace qm::helpers {
namespace {

enum class Section { None, Interface, Peer };

constexpr std::array<std::string_view, 27> kInterfaceKeys = {
    "PrivateKey", "Address", "DNS", "MTU", "ListenPort", "Table", "FwMark", "Jc", "Jmin",
    "Jmax",       "S1",      "S2",  "S3",  "S4",         "H1",    "H2",     "H3", "H4",
    "I1",         "I2",      "I3",  "I4",  "I5",         "J1",    "J2",     "J3", "Itime"};
constexpr std::array<std::string_view, 5> kPeerKeys = {"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint",
                                                       "PersistentKeepalive"};
// awg-quick matches its keys without regard to case, so the hook check does too.
constexpr std::array<std::string_view, 5> kHookKeys = {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"};
// Values in AmneziaWG's tag language (<b 0x...><r 16><c><t>).
constexpr std::array<std::string_view, 8> kTagKeys = {"I1", "I2", "I3", "I4", "I5", "J1", "J2", "J3"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <std::size_t N>
const std::string_view* findKey(const std::array<std::string_view, N>& keys, std::string_view key) {
  auto it = std::find(keys.begin(), keys.end(), key);
  return it == keys.end() ? nullptr : &*it;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Keys, addresses, ports, numbers and host names: nothing the shell or a glob would read.
bool isPlainValueChar(char c) {
  return isLetter(c) || isDigit(c) || isBlank(c) || c == '+' || c == '/' || c == '=' || c == '.' || c == ':' ||
         c == ',' || c == '_' || c == '-';
}

bool isPlainValue(std::string_view v, bool bracketsAllowed) {
  return std::all_of(v.begin(), v.end(),
                     [&](char c) { return isPlainValueChar(c) || (bracketsAllowed && (c == '[' || c == ']')); });
}

// A run of tags, each "<name>" or "<name argument>": name 1-3 lower-case letters, argument
// decimal digits or 0x and hex digits; blanks may separate tags.
bool isTagValue(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size()) {
    if (isBlank(v[i])) {
      ++i;
      continue;
    }
    if (v[i++] != '<') return false;
    std::size_t nameStart = i;
    while (i < v.size() && v[i] >= 'a' && v[i] <= 'z') ++i;
    std::size_t nameLength = i - nameStart;
    if (nameLength < 1 || nameLength > 3) return false;
    if (i < v.size() && v[i] == ' ') {
      ++i;
      if (i + 1 < v.size() && v[i] == '0' && v[i + 1] == 'x') {
        i += 2;
        std::size_t start = i;
        while (i < v.size() && isHexDigit(v[i])) ++i;
        if (i == start) return false;
      } else {
        std::size_t start = i;
        while (i < v.size() && isDigit(v[i])) ++i;
        if (i == start) return false;
      }
    }
    if (i >= v.size() || v[i++] != '>') return false;
  }
  return true;
}

[[noreturn]] void refuse(std::size_t lineNumber, const std::string& reason) {
  throw ConfigRefused("line " + std::to_string(lineNumber) + ": " + reason);
}

}  // namespace

std::string checkTunnelConfig(std::string_view text, HookLines hooks, const HookTargets& targets) {
  std::string out;
  out.reserve(text.size() + 128);
  Section section = Section::None;
  bool sawInterface = false;
  bool sawPostUp = false;
  bool sawPreDown = false;
  std::size_t lineNumber = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;

    // Lines are copied as they came, so a CRLF configuration keeps its carriage returns; a
    // carriage return anywhere but at the end is refused with every other control character.
    std::string_view body = line;
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    for (char c : body) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) refuse(lineNumber, "control character");
    }
    std::string_view content = trim(body);

    if (content.empty() || content.front() == '#') {
      out.append(line).push_back('\n');
      continue;
    }
    if (content.front() == '[') {
      if (content == "[Interface]") {
        section = Section::Interface;
        sawInterface = true;
      } else if (content == "[Peer]") {
        section = Section::Peer;
      } else {
        refuse(lineNumber, "unknown section header");
      }
      out.append(line).push_back('\n');
      continue;
    }
    std::size_t eq = content.find('=');
    if (eq == std::string_view::npos) refuse(lineNumber, "not a \"Key = value\" line");
    std::string_view key = trim(content.substr(0, eq));
    std::string_view value = trim(content.substr(eq + 1));

    bool isHook = std::any_of(kHookKeys.begin(), kHookKeys.end(),
                              [&](std::string_view h) { return equalsIgnoringCase(h, key); });
    if (isHook) {
      if (hooks == HookLines::Drop) continue;
      if (section == Section::Interface && key == "PostUp" && value == kClientPostUp) {
        if (sawPostUp) refuse(lineNumber, "second PostUp line");
        sawPostUp = true;
        out.append("PostUp = ").append(targets.postUp).push_back('\n');
        continue;
      }
      if (section == Section::Interface && key == "PreDown" && value == kClientPreDown) {
        if (sawPreDown) refuse(lineNumber, "second PreDown line");
        sawPreDown = true;
        out.append("PreDown = ").append(targets.preDown).push_back('\n');
        continue;
      }
      refuse(lineNumber, "hook line other than the client's own route scripts");
    }

    if (section == Section::None) refuse(lineNumber, "key before the first section header");
    const std::string_view* known = nullptr;
    if (section == Section::Interface) {
      known = findKey(kInterfaceKeys, key);
      if (!known && findKey(kPeerKeys, key))
        refuse(lineNumber, std::string(*findKey(kPeerKeys, key)) + " outside [Peer]");
    } else {
      known = findKey(kPeerKeys, key);
      if (!known && findKey(kInterfaceKeys, key))
        refuse(lineNumber, std::string(*findKey(kInterfaceKeys, key)) + " outside [Interface]");
    }
    if (!known) refuse(lineNumber, "unknown key");

    if (findKey(kTagKeys, key)) {
      if (!isTagValue(value)) refuse(lineNumber, "value of " + std::string(*known) + " is not a run of tags");
    } else if (!isPlainValue(value, key == "Endpoint")) {
      refuse(lineNumber, "value of " + std::string(*known) + " holds a character outside the allowed set");
    }
    out.append(line).push_back('\n');
  }
  if (!sawInterface) throw ConfigRefused("no [Interface] section");
  return out;
}

}  // namespace qm::helpers
