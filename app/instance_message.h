// What a second start says to the running instance, judged without any I/O: the socket
// reading in single_instance.cc hands every chunk it receives to readInstanceChunk. No GLib.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

// "focus\n" is all a peer ever needs to say: a connection is closed once it has sent this
// many bytes.
inline constexpr std::size_t kMaxInstanceBytesPerConnection = 256;

struct InstanceChunkVerdict {
  bool focus = false;       // the chunk asks for the window
  bool keepReading = true;  // false: close the connection
};

// One chunk of a connection that has sent `received` bytes before it; `received` grows by the
// chunk's size. Each chunk is judged on its own: it asks for the window when, trimmed of ASCII
// white space (space, tab, line feed, form feed, carriage return), it is exactly "focus".
InstanceChunkVerdict readInstanceChunk(std::string_view chunk, std::size_t& received);

}  // namespace qm
