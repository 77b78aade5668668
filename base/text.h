// The small text operations every reader of configurations, scripts and program output needs,
// written once. The standard library only: the root helpers use them too.
#pragma once

#include <string>
#include <string_view>

namespace qm::text {

inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// `s` without the leading and trailing characters found in `chars`.
constexpr std::string_view trimmed(std::string_view s, std::string_view chars = kWhitespace) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// ASCII case only: configuration keys and file names, never the user's language.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// The lines of a text, one at a time, each without its "\n" (a "\r" before it stays). What
// follows the last "\n" is a line unless it is empty.
//
//   LineReader lines(text);
//   for (std::string_view line; lines.next(line);) ...
class LineReader {
 public:
  explicit constexpr LineReader(std::string_view text) : _rest(text) {}

  constexpr bool next(std::string_view& line) {
    if (_rest.empty()) return false;
    const auto end = _rest.find('\n');
    line = _rest.substr(0, end);
    _rest.remove_prefix(end == std::string_view::npos ? _rest.size() : end + 1);
    ++_number;
    return true;
  }
  // The number of the line `next` gave last, from 1.
  constexpr std::size_t number() const { return _number; }

 private:
  std::string_view _rest;
  std::size_t _number = 0;
};

// The entries of a configuration's list value ("10.0.0.1, example.com"), split at commas,
// spaces and tabs, as the tunnel tool splits them; empty entries (", ,") are skipped.
//
//   ListReader entries(value);
//   for (std::string_view entry; entries.next(entry);) ...
class ListReader {
 public:
  explicit constexpr ListReader(std::string_view value) : _rest(value) {}

  constexpr bool next(std::string_view& entry) {
    while (!_rest.empty()) {
      const auto end = _rest.find_first_of(", \t");
      entry = _rest.substr(0, end);
      _rest.remove_prefix(end == std::string_view::npos ? _rest.size() : end + 1);
      if (!entry.empty()) return true;
    }
    return false;
  }

 private:
  std::string_view _rest;
};

}  // namespace qm::text
