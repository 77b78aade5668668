// What a second start (or anybody able to connect) sends the running instance. Input: records
// of one length byte (1..64, the reader's buffer) and that many bytes, the chunks as the socket
// hands them over one by one.
#include <algorithm>
#include <string_view>

#include "app/instance_message.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kBuffer = 64;  // single_instance.cc reads at most this much at once

bool asksForFocus(std::string_view chunk) {
  constexpr std::string_view kStripped = " \t\n\f\r";
  const std::size_t b = chunk.find_first_not_of(kStripped);
  if (b == std::string_view::npos) return false;
  return chunk.substr(b, chunk.find_last_not_of(kStripped) - b + 1) == "focus";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t received = 0;
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t length = data[pos] % kBuffer + 1;
    ++pos;
    const std::string_view chunk = qm::fuzz::asText(data + pos, std::min(length, size - pos));
    pos += chunk.size();
    if (chunk.empty()) break;  // a read of nothing is the peer's end, handled by the socket code
    const std::size_t before = received;
    const qm::InstanceChunkVerdict verdict = qm::readInstanceChunk(chunk, received);
    FUZZ_CHECK(received == before + chunk.size());
    FUZZ_CHECK(verdict.focus == asksForFocus(chunk));
    FUZZ_CHECK(verdict.keepReading == (received < qm::kMaxInstanceBytesPerConnection));
    // The bound holds to within one read.
    FUZZ_CHECK(received < qm::kMaxInstanceBytesPerConnection + kBuffer);
    if (!verdict.keepReading) break;
  }
  return 0;
}
