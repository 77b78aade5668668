// The control server's version answer and the version comparison. Input: one byte naming the
// machine's package manager (by its value modulo 4: none, dpkg, rpm, another), the running
// version up to the first line feed, then the answer's body, decoded as the HTTP client does.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "app/services/update_rules.h"
#include "fuzz/fuzz_support.h"
#include "platform/http/json_body.h"

namespace {

using namespace qm;

// isNewer orders versions by their first three numbers: never both ways, never a version over
// itself, and versions it does not tell apart compare alike with any third.
void checkOrder(const std::string& a, const std::string& b, const std::string& c) {
  FUZZ_CHECK(!update_rules::isNewer(a, a));
  const bool ab = update_rules::isNewer(a, b);
  const bool ba = update_rules::isNewer(b, a);
  FUZZ_CHECK(!(ab && ba));
  if (!ab && !ba) {
    FUZZ_CHECK(update_rules::isNewer(a, c) == update_rules::isNewer(b, c));
    FUZZ_CHECK(update_rules::isNewer(c, a) == update_rules::isNewer(c, b));
  }
  if (ab && update_rules::isNewer(b, c)) FUZZ_CHECK(update_rules::isNewer(a, c));
  // A build suffix never makes a version newer.
  FUZZ_CHECK(!update_rules::isNewer(a + "+1", a) && !update_rules::isNewer(a, a + "+1"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::optional<std::string> kManagers[] = {std::nullopt, "dpkg", "rpm", "pacman"};
  const std::optional<std::string>& manager = kManagers[data[0] % 4];
  const std::string_view rest = fuzz::asText(data + 1, size - 1);
  const std::size_t nl = rest.find('\n');
  const std::string local(rest.substr(0, nl));
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

  // As the HTTP client decodes the reply.
  const std::optional<nlohmann::ordered_json> decoded = decodeJsonBody(body);
  const std::optional<std::string> version = decoded ? update_rules::offeredVersion(*decoded) : std::nullopt;
  checkOrder(version.value_or(std::string(body)), local, "1.0.0");

  if (!decoded) return 0;
  const nlohmann::ordered_json& answer = *decoded;
  std::string url;
  try {
    url = update_rules::packageUrl(answer, manager);
  } catch (const std::runtime_error&) {
    // A package member that is not a text: the check offers nothing.
    FUZZ_CHECK(manager == "dpkg" || manager == "rpm");
    return 0;
  }
  if (!url.empty()) FUZZ_CHECK(answer.is_object() && answer.contains("linux"));
  const std::string extension = update_rules::packageExtension(url);
  FUZZ_CHECK(extension.find('/') == std::string::npos);
  for (char c : extension) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  return 0;
}
