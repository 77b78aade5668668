// What is said over the instance socket, judged without any I/O: the socket code in
// single_instance.cc hands every chunk it receives to an InstanceLineReader and every line to
// parseInstanceRequest; the command line (app/cli) writes requests with encodeInstanceRequest.
// No GLib.
//
// A message is one line, ended by a line feed, of at most kMaxInstanceLine bytes:
//   focus                                     a second start asks for the window (no reply)
//   {"command": "status"}                     one reply: {"ok": true, "status": {...}}
//   {"command": "follow"}                     a reply per change of the status, until the
//                                             peer closes its side
//   {"command": "connect", "server": "…",     one reply once connected or failed
//    "wait": true}                            ("server" optional; "wait": false answers at once)
//   {"command": "disconnect", "wait": true}
//   {"command": "servers"}                    {"ok": true, "servers": [...], "stale": bool}
// Every refusal, of a malformed or unknown message too, is the reply
//   {"ok": false, "exit": N, "error": "one line"}
// where N is the command's exit status (1 failed, 2 usage, 3 not signed in).
//
// "focus" stays a bare word so that the instance understands every older program's second
// start; it is recognised with white space around it, and also without its line feed when the
// peer ends the connection right after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

inline constexpr std::size_t kMaxInstanceLine = 4096;
// A peer sends one request (and a command's peer nothing after it): more than this is no peer
// of ours, and the connection is closed.
inline constexpr std::size_t kMaxInstanceBytesPerConnection = 16384;

// Cuts a connection's bytes into lines. A line longer than kMaxInstanceLine, or more bytes in
// all than kMaxInstanceBytesPerConnection, ends the reading (overflowed()).
class InstanceLineReader {
 public:
  // The complete lines this chunk ends, without their line feeds.
  std::vector<std::string> feed(std::string_view chunk);
  // At the peer's end: the unterminated rest, if any.
  std::optional<std::string> finish();
  bool overflowed() const { return _overflowed; }
  std::size_t received() const { return _received; }

 private:
  std::string _pending;
  std::size_t _received = 0;
  bool _overflowed = false;
};

struct InstanceRequest {
  enum class Kind { focus, status, follow, connect, disconnect, servers };
  Kind kind = Kind::focus;
  std::string server;  // connect: the picker's name or the id; empty: the selected server
  bool wait = true;    // connect, disconnect: reply once the tunnel settled
  bool operator==(const InstanceRequest&) const = default;
};

// The request a line says, or why it is none (a one-line text for the error reply).
std::variant<InstanceRequest, std::string> parseInstanceRequest(std::string_view line);

// The request as one line, its line feed included.
std::string encodeInstanceRequest(const InstanceRequest& request);

// The refusal reply, its line feed included.
std::string instanceErrorReply(int exitStatus, std::string_view text);

}  // namespace qm
