// The tunnel's state as the command line reports it: the running client's, or, without one,
// the kernel's interface and the stored selection. One object travels over the instance socket
// and is printed either as the home screen's words or, with --json, as itself.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/services/vpn_state.h"
#include "core/models/server.h"

namespace qm::cli {

struct StatusReport {
  VpnState state = VpnState::disconnected;
  std::optional<std::string> server;  // the picker's name of the selected server
  bool silent = false;                // connected, but the server does not answer
  bool lost = false;                  // connecting: the tunnel went and the kill switch holds
  std::optional<std::string> error;
  bool operator==(const StatusReport&) const = default;
};

// {"state": "connected"|"connecting"|"disconnected"|"error", "server": text|null,
//  "silent": bool, "lost": bool, "error": text|null}
nlohmann::ordered_json toJson(const StatusReport& report);
// Throws nlohmann::json::exception on another shape.
StatusReport statusFromJson(const nlohmann::json& json);
// One line in the home screen's words: the badge, the server, and the notice that is due.
std::string statusLine(const StatusReport& report);

// The server the picker selects: the stored last one when it is in the list, else the first.
std::optional<Server> selectedServer(const std::vector<Server>& servers, std::optional<int64_t> lastId);

// A command's server: its id, or its name as the picker shows it (or as the control server
// names it), whole and without regard to case.
struct ServerMatch {
  std::optional<Server> server;
  std::vector<std::string> close;  // nothing matched: the names that come close
};
ServerMatch matchServer(const std::vector<Server>& servers, const std::string& query);
// "Сервер «X» не найден" and the close names, on one line.
std::string unknownServerText(const std::string& query, const std::vector<std::string>& close);

// The server list as `servers --json` prints it.
nlohmann::ordered_json serversJson(const std::vector<Server>& servers, std::optional<int64_t> selectedId, bool stale);

}  // namespace qm::cli
