// A server record from the control server's JSON (the list is read element by element), and
// its way through the stored list: written with toJson, dumped, parsed and read back.
#include <nlohmann/json.hpp>

#include <string>

#include "core/errors.h"
#include "core/models/server.h"
#include "fuzz/fuzz_support.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the HTTP client decodes a reply body.
  const OrderedJson json = OrderedJson::parse(fuzz::asText(data, size), nullptr, false);
  if (json.is_discarded()) return 0;
  checkRecord(json);
  if (json.is_array())
    for (const OrderedJson& item : json) checkRecord(item);
  return 0;
}
