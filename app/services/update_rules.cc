#include "app/services/update_rules.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace qm::update_rules {
namespace {

using Json = nlohmann::ordered_json;

// The text form of a reply value: a text as it is, anything else as JSON.
std::string textForm(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// A whole number as a version piece may spell it: blanks around it, an optional sign, and
// "0x" for hexadecimal. Anything else (empty, letters, out of range) is not a number.
std::optional<int64_t> wholeNumber(std::string_view piece) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = piece.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  piece = piece.substr(first, piece.find_last_not_of(kBlanks) - first + 1);
  bool negative = false;
  if (piece.front() == '+' || piece.front() == '-') {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  int base = 10;
  if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
    base = 16;
    piece.remove_prefix(2);
  }
  if (piece.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude, base);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// "1.2.3+7" → {1, 2, 3}; pieces that are not whole numbers count as 0.
std::vector<int64_t> versionNumbers(const std::string& version) {
  std::string_view text(version);
  text = text.substr(0, text.find('+'));
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    numbers.push_back(wholeNumber(text.substr(start, dot == std::string_view::npos ? dot : dot - start)).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// The package address for one package manager: its member when present and not null, which
// must then be a text.
std::optional<std::string> packageMember(const Json& platform, const char* key) {
  auto it = platform.find(key);
  if (it == platform.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

bool isNewer(const std::string& remote, const std::string& local) {
  const std::vector<int64_t> r = versionNumbers(remote);
  const std::vector<int64_t> l = versionNumbers(local);
  for (size_t i = 0; i < 3; ++i) {
    const int64_t a = i < r.size() ? r[i] : 0;
    const int64_t b = i < l.size() ? l[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::optional<std::string> offeredVersion(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto platform = answer.find("linux");
  if (platform == answer.end() || !platform->is_object()) return std::nullopt;
  auto version = platform->find("version");
  if (version == platform->end() || version->is_null()) return std::nullopt;
  return textForm(*version);
}

std::string packageUrl(const Json& answer, const std::optional<std::string>& manager) {
  auto platform = answer.find("linux");  // end() for anything but an object
  if (platform == answer.end() || !platform->is_object()) return std::string();
  // A dpkg machine never takes "rpm" and an rpm machine never takes "deb".
  if (manager == "dpkg") {
    if (auto deb = packageMember(*platform, "deb")) return *deb;
  } else if (manager == "rpm") {
    if (auto rpm = packageMember(*platform, "rpm")) return *rpm;
  }
  auto url = platform->find("url");
  if (url == platform->end() || url->is_null()) return std::string();
  return textForm(*url);
}

std::string packageExtension(const std::string& url) {
  const std::string piece = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
  if (piece.ends_with(".tar.gz")) return "tar.gz";
  const auto dot = piece.rfind('.');
  return text::lowerAscii(dot == std::string::npos ? piece : piece.substr(dot + 1));
}

}  // namespace qm::update_rules
