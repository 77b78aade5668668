/*
 * Turns configuration text into a checked list of sections and prints that list back in one
 * spelling. Parsing takes each line through comment removal, a control-character test and a split
 * at the first "=", then picks the rule for its value by key: hook, tag, plain or unknown. The
 * first line that breaks a rule throws, so a caller gets a complete configuration or none.
 * Printing tests nothing itself and relies on parsing having run first.
 */
#include "helpers/tunnel_config_check.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "base/text.h"
#include "base/tunnel_paths.h"

namespace qm::helpers {
namespace {

enum class Section { None, Interface, Peer };

// Keep the count equal to the number of names: spare slots would be empty strings, which findKey
// would match to an empty key.
constexpr std::array<std::string_view, 27> kInterfaceKeys = {
    "PrivateKey", "Address", "DNS", "MTU", "ListenPort", "Table", "FwMark", "Jc", "Jmin",
    "Jmax",       "S1",      "S2",  "S3",  "S4",         "H1",    "H2",     "H3", "H4",
    "I1",         "I2",      "I3",  "I4",  "I5",         "J1",    "J2",     "J3", "Itime"};
constexpr std::array<std::string_view, 5> kPeerKeys = {"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint",
                                                       "PersistentKeepalive"};
// Keys awg-quick acts on through the shell or by writing files.
constexpr std::array<std::string_view, 5> kHookKeys = {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"};
// Values in AmneziaWG's tag language (<b 0x...><r 16><c><t>).
constexpr std::array<std::string_view, 8> kTagKeys = {"I1", "I2", "I3", "I4", "I5", "J1", "J2", "J3"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The tool strips blanks around keys and values, not every kind of white space.
std::string_view trim(std::string_view s) { return text::trimmed(s, " \t"); }
using text::equalsIgnoringCase;

// The usual spelling of `key` in `keys`, or nothing.
template <std::size_t N>
std::optional<std::string_view> findKey(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::string_view k : keys)
    if (equalsIgnoringCase(k, key)) return k;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Keys, addresses, ports, numbers and host names: nothing the shell or a glob would read.
bool isPlainValueChar(char c) {
  // "<" and ">" are not in the set, so a tag value fails here and needs isTagValue.
  return isLetter(c) || isDigit(c) || isBlank(c) || c == '+' || c == '/' || c == '=' || c == '.' || c == ':' ||
         c == ',' || c == '_' || c == '-';
}

// An empty value passes. Brackets are for an IPv6 endpoint, whose address stands in them before
// the port.
bool isPlainValue(std::string_view v, bool bracketsAllowed) {
  return std::all_of(v.begin(), v.end(),
                     [&](char c) { return isPlainValueChar(c) || (bracketsAllowed && (c == '[' || c == ']')); });
}

// A key awg-quick does not know and passes on to the tunnel's own setup, which reads it or
// refuses it: a plain word.
bool isPlainKey(std::string_view k) {
  // The empty test is needed because all_of accepts an empty range, and a line such as "= x" has
  // an empty key.
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}

// A run of tags, each "<name>" or "<name argument>": name 1-3 lower-case letters, argument
// decimal digits or 0x and hex digits; blanks may separate tags.
bool isTagValue(std::string_view v) {
  // One cursor walks the value and each refusal returns at once; an empty or blank value passes as
  // a run of no tags.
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
    // "<>" has length 0 and "<rand 5>" length 4, so both are refused.
    if (nameLength < 1 || nameLength > 3) return false;
    // Exactly one space may stand before the argument: in "<r  16>" the second space is no digit,
    // so the digit run is empty and the value is refused.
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
    // Also catches what stopped a digit run early: "<r 1f>" reads 1 as decimal and fails here on
    // "f". The bounds test comes first for an unclosed "<c".
    if (i >= v.size() || v[i++] != '>') return false;
  }
  return true;
}

// Reasons may name a key only in its table spelling, never text from the line, which could be
// secret.
[[noreturn]] void refuse(std::size_t lineNumber, const std::string& reason) {
  throw ConfigRefused("line " + std::to_string(lineNumber) + ": " + reason);
}

// Counts the entries of the DNS lines as they come, so a list too long for the resolver is
// refused at the line that makes it so.
struct DnsCount {
  // Both counts run over the whole configuration: two servers on one DNS line and two on a later
  // one are refused at the later line.
  std::size_t servers = 0;
  std::size_t domains = 0;
  void add(std::size_t lineNumber, std::string_view value) {
    text::ListReader entries(value);
    for (std::string_view entry; entries.next(entry);) {
      // Only the counter that fits the entry moves, and it moves before the comparison: the fourth
      // server makes 4 > 3.
      if (isNameServerEntry(entry) ? ++servers > kMaxNameServers : ++domains > kMaxSearchDomains)
        refuse(lineNumber, isNameServerEntry(entry)
                               ? "more than " + std::to_string(kMaxNameServers) +
                                     " name servers in DNS: the resolver uses only the first " +
                                     std::to_string(kMaxNameServers)
                               : "more than " + std::to_string(kMaxSearchDomains) +
                                     " search domains in DNS: the resolver uses only the first " +
                                     std::to_string(kMaxSearchDomains));
    }
  }
};

}  // namespace

bool isNameServerEntry(std::string_view entry) {
  // Looks at the shape only, so "1.2" counts as a name server too, while one letter without a
  // colon makes the entry a search domain.
  return std::all_of(entry.begin(), entry.end(), [](char c) { return isDigit(c) || c == '.'; }) ||
         entry.find(':') != std::string_view::npos;
}

TunnelConfig parseTunnelConfig(std::string_view text, HookLines hooks) {
  // Editors put a byte-order mark before the first line; root's copy is written anew without it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  TunnelConfig config;
  Section section = Section::None;
  bool sawPostUp = false;
  bool sawPreDown = false;
  DnsCount dns;
  text::LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    const std::size_t lineNumber = lines.number();

    // Must come before the control-character test, which would otherwise refuse every CRLF line.
    // Only one is taken off; another left before a comment is refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The tool ends a line at the first '#', wherever it stands.
    line = line.substr(0, line.find('#'));
    for (char c : line) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for control
      // characters without the cast.
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) refuse(lineNumber, "control character");
    }
    std::string_view content = trim(line);
    if (content.empty()) continue;

    if (content.front() == '[') {
      if (equalsIgnoringCase(content, "[Interface]")) {
        section = Section::Interface;
      } else if (equalsIgnoringCase(content, "[Peer]")) {
        section = Section::Peer;
      } else {
        refuse(lineNumber, "unknown section header");
      }
      // Each header opens a new section, even a repeated one, and later entries go to the last.
      config.sections.push_back(ConfigSection{section == Section::Peer, {}});
      continue;
    }
    // Only the first "=" splits, so the padding of a base64 key stays in the value: "PublicKey =
    // abc=" gives "abc=".
    std::size_t eq = content.find('=');
    if (eq == std::string_view::npos) refuse(lineNumber, "not a \"Key = value\" line");
    std::string_view key = trim(content.substr(0, eq));
    std::string_view value = trim(content.substr(eq + 1));

    // Hooks are handled before the section check, so Drop skips them even ahead of the first
    // header, with their values unexamined.
    if (auto hook = findKey(kHookKeys, key)) {
      if (hooks == HookLines::Drop) continue;
      if (section == Section::Interface && *hook == "PostUp" && value == tunnel_paths::kPostUpScript) {
        // The flag spans the whole text, so a second [Interface] section cannot bring another
        // PostUp.
        if (sawPostUp) refuse(lineNumber, "second PostUp line");
        sawPostUp = true;
        config.sections.back().entries.push_back({"PostUp", std::string(tunnel_paths::kPostUpScript)});
        continue;
      }
      if (section == Section::Interface && *hook == "PreDown" && value == tunnel_paths::kPreDownScript) {
        if (sawPreDown) refuse(lineNumber, "second PreDown line");
        sawPreDown = true;
        config.sections.back().entries.push_back({"PreDown", std::string(tunnel_paths::kPreDownScript)});
        continue;
      }
      refuse(lineNumber, "hook line other than the client's own route scripts");
    }

    if (section == Section::None) refuse(lineNumber, "key before the first section header");
    const bool inPeer = section == Section::Peer;
    auto known = inPeer ? findKey(kPeerKeys, key) : findKey(kInterfaceKeys, key);
    if (!known) {
      // A known key in the wrong section must not pass as an unknown one: MTU under [Peer] is
      // refused as "MTU outside [Interface]".
      if (auto elsewhere = inPeer ? findKey(kInterfaceKeys, key) : findKey(kPeerKeys, key))
        refuse(lineNumber, std::string(*elsewhere) + (inPeer ? " outside [Interface]" : " outside [Peer]"));
    }
    if (known && findKey(kTagKeys, *known)) {
      if (!isTagValue(value)) refuse(lineNumber, "value of " + std::string(*known) + " is not a run of tags");
    } else if (known) {
      if (!isPlainValue(value, *known == "Endpoint"))
        refuse(lineNumber, "value of " + std::string(*known) + " holds a character outside the allowed set");
    } else {
      if (!isPlainKey(key)) refuse(lineNumber, "a key that is not a plain word");
      // The value must fit one form as a whole: "5 <c>" fails as plain text at "<" and as tags at
      // "5".
      if (!isPlainValue(value, false) && !isTagValue(value))
        refuse(lineNumber, "value of an unknown key holds a character outside the allowed set");
    }
    if (known && *known == "DNS") dns.add(lineNumber, value);
    // back() is valid here because a key before any header was refused above. The strings are
    // copies, so the result does not depend on the caller's text.
    config.sections.back().entries.push_back({std::string(known ? *known : key), std::string(value)});
  }
  // Only the end of the text can show this, so the reason has no line number. A configuration
  // without peers is accepted.
  if (std::none_of(config.sections.begin(), config.sections.end(), [](const ConfigSection& s) { return !s.isPeer; }))
    throw ConfigRefused("no [Interface] section");
  return config;
}

std::string canonicalConfigText(const TunnelConfig& config, const HookTargets& targets) {
  std::string out;
  for (const ConfigSection& section : config.sections) {
    if (!out.empty()) out.push_back('\n');
    out.append(section.isPeer ? "[Peer]\n" : "[Interface]\n");
    for (const ConfigEntry& entry : section.entries) {
      std::string_view value = entry.value;
      // The stored script path is never printed; with empty targets the line becomes "PostUp =".
      if (entry.key == "PostUp") value = targets.postUp;
      if (entry.key == "PreDown") value = targets.preDown;
      out.append(entry.key).append(value.empty() ? " =" : " = ").append(value).push_back('\n');
    }
  }
  return out;
}

std::string checkTunnelConfig(std::string_view text, HookLines hooks, const HookTargets& targets) {
  return canonicalConfigText(parseTunnelConfig(text, hooks), targets);
}

}  // namespace qm::helpers
