#include "app/instance_message.h"

namespace qm {
namespace {

// ASCII white space as GLib counts it (g_ascii_isspace): no vertical tab.
bool isStripped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

InstanceChunkVerdict readInstanceChunk(std::string_view chunk, std::size_t& received) {
  received += chunk.size();
  while (!chunk.empty() && isStripped(chunk.front())) chunk.remove_prefix(1);
  while (!chunk.empty() && isStripped(chunk.back())) chunk.remove_suffix(1);
  return InstanceChunkVerdict{chunk == "focus", received < kMaxInstanceBytesPerConnection};
}

}  // namespace qm
