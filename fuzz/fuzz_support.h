// What the fuzz targets share: an invariant check that fails like a crash, and the split of one
// input into the several texts a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// libFuzzer keeps the input of an abort as a crash; the message says which invariant broke.
#define FUZZ_CHECK(condition)                                                                       \
  do {                                                                                              \
    if (!(condition)) {                                                                             \
      std::fprintf(stderr, "%s:%d: invariant does not hold: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (0)

namespace qm::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Inputs that carry several texts separate them with a line "%%": the first `count - 1`
// separators split, missing parts are empty.
inline std::vector<std::string_view> splitParts(std::string_view text, std::size_t count) {
  constexpr std::string_view kSeparator = "\n%%\n";
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const std::size_t at = text.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(text);
  parts.resize(count);
  return parts;
}

// Pieces between line feeds; "a\nb\n" is {"a", "b", ""}.
inline std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// A bypass list as the control server sends it, one entry a line: empty text is an empty list,
// and one final line feed ends the last entry rather than starting an empty one.
inline std::vector<std::string> bypassList(std::string_view text) {
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  if (text.back() == '\n') text.remove_suffix(1);
  for (std::string_view line : splitLines(text)) entries.emplace_back(line);
  return entries;
}

// Readers of addresses and device names of the targets' own, apart from base/, for checking
// what base/ wrote.

// 1..3 decimal digits without a leading zero, at most `max`.
inline bool isDecimal(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

// a.b.c.d with each number 0..255 and no leading zero; the address as a number.
inline std::optional<unsigned long> dottedQuad(std::string_view s) {
  unsigned long bits = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = s.substr(0, dot);
    if (!isDecimal(number, 255)) return std::nullopt;
    bits = bits * 256 + std::stoul(std::string(number));
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return bits;
}

// 1 to 15 letters, digits, '_', '.' or '-', and neither "." nor "..".
inline bool isDeviceName(std::string_view s) {
  if (s.empty() || s.size() > 15 || s == "." || s == "..") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace qm::fuzz
