// A reply body decoded as the HTTP client decodes it, then read as server records (the list
// element by element), and each record's way through the stored list: written with toJson,
// dumped, parsed and read back.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/models/server.h"
#include "fuzz/fuzz_support.h"
#include "platform/http/json_body.h"

namespace {

using namespace qm;

void checkRecord(const OrderedJson& json) {
  std::optional<Server> server;
  try {
    server.emplace(Server::fromJson(json));
  } catch (const TypeError&) {
    return;
  }
  const std::string stored = server->toJson().dump();
  const OrderedJson reread = OrderedJson::parse(stored, nullptr, false);
  FUZZ_CHECK(!reread.is_discarded());
  std::optional<Server> back;
  try {
    back.emplace(Server::fromJson(reread));
  } catch (const TypeError& e) {
    std::fprintf(stderr, "refused: %s\n", e.what());
    FUZZ_CHECK(!"a stored record is refused");
  }
  FUZZ_CHECK(back->id() == server->id() && back->name() == server->name() && back->city() == server->city() &&
             back->countryCode() == server->countryCode() && back->location() == server->location() &&
             back->ip() == server->ip() && back->isOnline() == server->isOnline());
  const std::string shown = server->displayName();
  FUZZ_CHECK(shown.size() >= server->name().size() &&
             shown.compare(shown.size() - server->name().size(), std::string::npos, server->name()) == 0);
}

// Arrays and objects inside one another, counted without recursion.
std::size_t depthOf(const OrderedJson& json) {
  std::size_t deepest = 0;
  std::vector<std::pair<const OrderedJson*, std::size_t>> pending{{&json, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const OrderedJson& member : *value) pending.emplace_back(&member, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::optional<OrderedJson> json = decodeJsonBody(text);
  if (size <= 4096) {
    // Short enough for the parser on its own: the body is refused only when it is not JSON or
    // nests too deep.
    const OrderedJson plain = OrderedJson::parse(text, nullptr, false);
    FUZZ_CHECK(json.has_value() == (!plain.is_discarded() && depthOf(plain) <= kMaxJsonBodyDepth));
  }
  if (!json) return 0;
  FUZZ_CHECK(depthOf(*json) <= kMaxJsonBodyDepth);
  checkRecord(*json);
  if (json->is_array())
    for (const OrderedJson& item : *json) checkRecord(item);
  return 0;
}
