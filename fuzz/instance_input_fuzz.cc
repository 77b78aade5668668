// What a second start, the command line (or anybody able to connect) sends the running
// instance. Input: records of one length byte (1..256) and that many bytes, the chunks as the
// socket hands them over one by one; every line they make is judged as the instance judges it.
#include <algorithm>
#include <string_view>
#include <variant>

#include "app/instance_message.h"
#include "fuzz/fuzz_support.h"

namespace {

bool asksForFocus(std::string_view line) {
  constexpr std::string_view kStripped = " \t\n\f\r";
  const std::size_t b = line.find_first_not_of(kStripped);
  if (b == std::string_view::npos) return false;
  return line.substr(b, line.find_last_not_of(kStripped) - b + 1) == "focus";
}

void judge(const std::string& line) {
  FUZZ_CHECK(line.size() <= qm::kMaxInstanceLine);
  const auto parsed = qm::parseInstanceRequest(line);
  const auto* request = std::get_if<qm::InstanceRequest>(&parsed);
  FUZZ_CHECK((request && request->kind == qm::InstanceRequest::Kind::focus) == asksForFocus(line));
  if (!request) {
    FUZZ_CHECK(!std::get<std::string>(parsed).empty());
    // The refusal is one line, whatever the message held.
    const std::string reply = qm::instanceErrorReply(2, std::get<std::string>(parsed));
    FUZZ_CHECK(reply.find('\n') == reply.size() - 1);
    return;
  }
  // What the command line would send for this request says the same again.
  const std::string encoded = qm::encodeInstanceRequest(*request);
  FUZZ_CHECK(encoded.find('\n') == encoded.size() - 1);
  const auto again = qm::parseInstanceRequest(std::string_view(encoded).substr(0, encoded.size() - 1));
  const auto* same = std::get_if<qm::InstanceRequest>(&again);
  FUZZ_CHECK(same != nullptr);
  // A name with invalid UTF-8 is sent repaired; everything else comes back as it was.
  if (same->server == request->server) FUZZ_CHECK(*same == *request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::InstanceLineReader reader;
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t length = std::size_t(data[pos]) + 1;
    ++pos;
    const std::string_view chunk = qm::fuzz::asText(data + pos, std::min(length, size - pos));
    pos += chunk.size();
    if (chunk.empty()) break;  // a read of nothing is the peer's end
    const std::size_t before = reader.received();
    for (const std::string& line : reader.feed(chunk)) judge(line);
    FUZZ_CHECK(reader.received() == before + chunk.size() || reader.overflowed());
    // The bound holds to within one read.
    FUZZ_CHECK(reader.received() <= qm::kMaxInstanceBytesPerConnection + 256);
    if (reader.overflowed()) break;
  }
  if (auto rest = reader.finish()) judge(*rest);
  return 0;
}
