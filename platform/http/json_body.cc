#include "platform/http/json_body.h"

namespace qm {
namespace {

// The nesting of arrays and objects, counted in one pass before anything is built. Exact for
// what the parser reads as valid JSON: brackets inside strings do not count, and the parser
// reads nothing after a NUL byte outside a string (a NUL inside one it refuses).
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (c == '\0') return false;
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<nlohmann::ordered_json> decodeJsonBody(std::string_view text) {
  if (nestsDeeperThan(text, kMaxJsonBodyDepth)) return std::nullopt;
  nlohmann::ordered_json decoded = nlohmann::ordered_json::parse(text, nullptr, false);
  if (decoded.is_discarded()) return std::nullopt;
  return decoded;
}

}  // namespace qm
