/*
 * Cuts the bytes of a connection into lines, turns a line into a request or a refusal text, and
 * writes requests and error replies as lines. The reader carries an unfinished line from one chunk
 * to the next, and once a limit is passed it yields nothing more. Parsing and encoding share one
 * word table, so both sides agree on the command names.
 */
#include "app/instance_message.h"

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// ASCII white space as GLib counts it (g_ascii_isspace): no vertical tab.
bool isStripped(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text and is valid only as long as that is.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isStripped(s.front())) s.remove_prefix(1);
  while (!s.empty() && isStripped(s.back())) s.remove_suffix(1);
  return s;
}

struct Word {
  const char* text;
  InstanceRequest::Kind kind;
};
constexpr Word kWords[] = {
    {"status", InstanceRequest::Kind::status},         {"follow", InstanceRequest::Kind::follow},
    {"connect", InstanceRequest::Kind::connect},       {"disconnect", InstanceRequest::Kind::disconnect},
    {"servers", InstanceRequest::Kind::servers},
};

}  // namespace

std::vector<std::string> InstanceLineReader::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  if (_overflowed) return lines;
  // Counted before the bytes are looked at, line feeds included: a chunk that crosses the limit
  // gives no lines, not even complete ones.
  _received += chunk.size();
  if (_received > kMaxInstanceBytesPerConnection) {
    _overflowed = true;
    return lines;
  }
  for (char c : chunk) {
    if (c == '\n') {
      lines.push_back(std::move(_pending));
      _pending.clear();
    } else if (_pending.size() >= kMaxInstanceLine) {
      // A line of exactly 4096 bytes still passes; the next byte other than a line feed ends the
      // reading. Lines completed earlier in this chunk are still returned.
      _overflowed = true;
      return lines;
    } else {
      _pending.push_back(c);
    }
  }
  return lines;
}

// Empties the pending text, so a second call returns nothing.
std::optional<std::string> InstanceLineReader::finish() {
  if (_overflowed || _pending.empty()) return std::nullopt;
  return std::exchange(_pending, {});
}

std::variant<InstanceRequest, std::string> parseInstanceRequest(std::string_view line) {
  const std::string_view text = trimmed(line);
  // Tested before the JSON parser, which would reject the bare word.
  if (text == "focus") return InstanceRequest{};
  // With exceptions off, a parse error gives a discarded value, which is no object and so falls
  // under the same refusal.
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::string("malformed message");
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return std::string("message without a command");
  InstanceRequest request;
  const std::string& word = command->get_ref<const std::string&>();
  bool known = false;
  for (const Word& w : kWords)
    if (word == w.text) {
      request.kind = w.kind;
      known = true;
    }
  if (!known) return std::string("unknown command");
  // The kind must be known by now, since it decides which fields are allowed: {"command":
  // "status", "wait": true} is refused with "unexpected field: wait".
  for (const auto& [key, value] : message.items()) {
    if (key == "command") continue;
    const bool tunnel = request.kind == InstanceRequest::Kind::connect || request.kind == InstanceRequest::Kind::disconnect;
    if (key == "server" && request.kind == InstanceRequest::Kind::connect && value.is_string()) {
      request.server = value.get<std::string>();
      if (request.server.size() > 512) return std::string("server name too long");
    } else if (key == "wait" && tunnel && value.is_boolean()) {
      request.wait = value.get<bool>();
    } else {
      // The cut counts bytes and may split a character; instanceErrorReply replaces the broken
      // rest when it writes the text.
      return std::string("unexpected field: " + key.substr(0, 64));
    }
  }
  return request;
}

std::string encodeInstanceRequest(const InstanceRequest& request) {
  if (request.kind == InstanceRequest::Kind::focus) return "focus\n";
  nlohmann::ordered_json message;
  for (const Word& w : kWords)
    if (w.kind == request.kind) message["command"] = w.text;
  // An empty name is left out, and the parser then leaves server empty, which means the selected
  // one.
  if (request.kind == InstanceRequest::Kind::connect && !request.server.empty()) message["server"] = request.server;
  if (request.kind == InstanceRequest::Kind::connect || request.kind == InstanceRequest::Kind::disconnect)
    message["wait"] = request.wait;
  // Invalid UTF-8 in a name is replaced, never thrown over: the instance then finds no such server.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string instanceErrorReply(int exitStatus, std::string_view text) {
  nlohmann::ordered_json reply;
  reply["ok"] = false;
  reply["exit"] = exitStatus;
  reply["error"] = std::string(text);
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qm
