// How a reply body is read as JSON, apart from the HTTP work so that it can be tested and
// fuzzed on its own. No GLib.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace qm {

// Far deeper than any reply of the control server, and shallow enough that whatever works on
// the decoded value once per level (copies, dump(), comparisons, and the parser itself when an
// object grows around a deep member) stays far from the end of the stack.
inline constexpr std::size_t kMaxJsonBodyDepth = 256;

// The body as JSON, or nothing when it is not JSON or its arrays and objects nest deeper than
// kMaxJsonBodyDepth.
std::optional<nlohmann::ordered_json> decodeJsonBody(std::string_view text);

}  // namespace qm
