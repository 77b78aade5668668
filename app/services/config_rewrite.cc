#include "app/services/config_rewrite.h"

#include <regex>

namespace qm::config_rewrite {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";
constexpr std::string_view kShebang = "#!/bin/bash\n";
// The quoted marker keeps the shell from expanding anything inside the block.
constexpr std::string_view kBatchOpen = "ip -4 -force -batch - <<'BATCH'\n";
constexpr std::string_view kBatchClose = "BATCH\n";
constexpr std::string_view kExit = "exit 0\n";
constexpr std::string_view kAdd = "route add ";
constexpr std::string_view kDel = "route del ";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal number of 1..maxDigits digits without a leading zero at `i`.
bool readNumber(std::string_view s, size_t& i, size_t maxDigits, unsigned max) {
  size_t start = i;
  unsigned value = 0;
  while (i < s.size() && isDigit(s[i]) && i - start < maxDigits) value = value * 10 + unsigned(s[i++] - '0');
  size_t len = i - start;
  if (len == 0 || (i < s.size() && isDigit(s[i]))) return false;
  if (len > 1 && s[start] == '0') return false;
  return value <= max;
}

std::string_view trimmedView(std::string_view s) {
  auto b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> firstGroup(const std::string& text, const std::regex& re) {
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return m[1].str();
}

}  // namespace

bool isWellFormedBypassEntry(std::string_view entry) {
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= entry.size() || entry[i] != '.') return false;
      ++i;
    }
    if (!readNumber(entry, i, 3, 255)) return false;
  }
  if (i == entry.size()) return true;
  if (entry[i] != '/') return false;
  ++i;
  return readNumber(entry, i, 2, 32) && i == entry.size();
}

std::optional<std::string> gatewayFromRoutes(const std::string& ipRouteOutput) {
  static const std::regex re(R"(default via (\S+))", std::regex::ECMAScript);
  return firstGroup(ipRouteOutput, re);
}

std::optional<std::string> deviceFromRoutes(const std::string& ipRouteOutput) {
  static const std::regex re(R"(default via \S+ dev (\S+))", std::regex::ECMAScript);
  return firstGroup(ipRouteOutput, re);
}

RouteScripts buildRouteScripts(const std::vector<std::string>& bypass, const std::optional<std::string>& gateway,
                               const std::optional<std::string>& device) {
  std::vector<std::string_view> written;
  size_t entryBytes = 0;
  if (gateway && device) {
    written.reserve(bypass.size());
    for (const auto& e : bypass) {
      if (!isWellFormedBypassEntry(e)) continue;
      written.push_back(e);
      entryBytes += e.size();
    }
  }

  RouteScripts s;
  if (written.empty()) {
    for (auto* text : {&s.postUp, &s.preDown}) {
      text->append(kShebang);
      text->append(kExit);
    }
    return s;
  }

  std::string tail;
  tail.append(" via ").append(*gateway).append(" dev ").append(*device).append("\n");
  const size_t size = kShebang.size() + kBatchOpen.size() + kBatchClose.size() + kExit.size() + entryBytes +
                      written.size() * (kAdd.size() + tail.size());
  s.postUp.reserve(size);
  s.preDown.reserve(size);
  s.postUp.append(kShebang).append(kBatchOpen);
  s.preDown.append(kShebang).append(kBatchOpen);
  for (auto e : written) {
    s.postUp.append(kAdd).append(e).append(tail);
    s.preDown.append(kDel).append(e).append(tail);
  }
  s.postUp.append(kBatchClose).append(kExit);
  s.preDown.append(kBatchClose).append(kExit);
  return s;
}

std::string rewriteConfigText(std::string_view config, bool bypassGiven, std::string_view postUpPath,
                              std::string_view preDownPath) {
  std::string out;
  out.reserve(config.size() + postUpPath.size() + preDownPath.size() + 64);
  bool hooksAdded = false;
  size_t pos = 0;
  while (true) {
    size_t nl = config.find('\n', pos);
    // A carriage return before the line feed stays part of the line.
    std::string_view line = config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view key = trimmedView(line);
    if (key == "[Interface]") {
      out.append(line).append("\n");
      if (!hooksAdded) {
        out.append("PostUp = ").append(postUpPath).append("\n");
        out.append("PreDown = ").append(preDownPath).append("\n");
        hooksAdded = true;
      }
    } else if (bypassGiven && key.starts_with("AllowedIPs")) {
      // The bypass routes carve their ranges out of a tunnel that carries all of IPv4.
      out.append("AllowedIPs = 0.0.0.0/0\n");
    } else {
      out.append(line).append("\n");
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto end = out.find_last_not_of(kWhitespace);
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

}  // namespace qm::config_rewrite
