// net::firstDefaultRoute on arbitrary `ip route` output, against a reader of the target's own,
// and on long texts: run with -max_len=65536 or more (a recursive reader once overflowed the
// stack on some 44,000 bytes of one line).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qm;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct Route {
  unsigned long gateway;
  std::string device;
};

// The first line "default via <a.b.c.d>" (the address ending at a blank or the line's end)
// whose words after the address hold "dev <name>": the word after the first "dev" is the name,
// and a line whose name is not a device name is passed over.
std::optional<Route> reference(std::string_view text) {
  for (std::string_view line : fuzz::splitLines(text)) {
    constexpr std::string_view kStart = "default via ";
    if (!line.starts_with(kStart)) continue;
    line.remove_prefix(kStart.size());
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    const std::optional<unsigned long> gateway = fuzz::dottedQuad(line.substr(0, end));
    if (!gateway) continue;
    std::vector<std::string_view> words;
    for (std::size_t i = end; i < line.size();) {
      if (isBlank(line[i])) {
        ++i;
        continue;
      }
      std::size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      words.push_back(line.substr(start, i - start));
    }
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "dev") continue;
      if (fuzz::isDeviceName(words[i + 1])) return Route{*gateway, std::string(words[i + 1])};
      break;
    }
  }
  return std::nullopt;
}

void checkSame(const std::optional<net::DefaultRoute>& found, const std::optional<Route>& expected) {
  FUZZ_CHECK(found.has_value() == expected.has_value());
  if (!found) return;
  FUZZ_CHECK(found->gateway.bits == expected->gateway);
  FUZZ_CHECK(found->device == expected->device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::optional<net::DefaultRoute> found = net::firstDefaultRoute(text);
  checkSame(found, reference(text));

  // Now and then the same lines repeated to 64 KiB: the same answer, from one long text.
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  if (size == 0 || size > 4096 || sum % 16 != 0) return 0;
  std::string lines(text);
  lines.push_back('\n');
  std::string longText;
  longText.reserve(65536 + lines.size());
  while (longText.size() < 65536) longText += lines;
  const std::optional<net::DefaultRoute> again = net::firstDefaultRoute(longText);
  FUZZ_CHECK(again == found);
  // One line of that length, spaces in place of line feeds: read after the first line only.
  for (char& c : longText)
    if (c == '\n') c = ' ';
  const std::optional<net::DefaultRoute> oneLine = net::firstDefaultRoute(longText);
  if (!text.starts_with("default via ")) FUZZ_CHECK(!oneLine);
  return 0;
}
