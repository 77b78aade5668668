/*
 * Converts a tunnel status to JSON, back again, and into one printable line, and resolves the
 * server a command names against a list. Both JSON directions share one table of state words, so a
 * state written by toJson reads back as the same state. matchServer settles for a whole match
 * before it looks for near ones, and unknownServerText words the failure from the near names it
 * collected. No function keeps state between calls.
 */
#include "app/cli/status_report.h"

#include <glib.h>

#include <algorithm>

#include "app/screens/home_screen_state.h"

namespace qm::cli {
namespace {

struct StateWord {
  VpnState state;
  const char* word;
};
constexpr StateWord kStateWords[] = {
    {VpnState::disconnected, "disconnected"},
    {VpnState::connecting, "connecting"},
    {VpnState::connected, "connected"},
    {VpnState::error, "error"},
};

// Folds by Unicode rules, so Cyrillic names compare without regard to case too. The result is for
// comparing, not for showing. GLib allocates it, hence the copy and the free.
std::string folded(const std::string& s) {
  gchar* f = g_utf8_casefold(s.c_str(), -1);
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

// Edits (by characters) between two texts, for names that come close to a mistyped one.
size_t distance(const std::string& a, const std::string& b) {
  // Decoded first, so that a wrong Cyrillic letter counts as one edit and not as its two bytes.
  std::vector<gunichar> x, y;
  for (const gchar* p = a.c_str(); *p; p = g_utf8_next_char(p)) x.push_back(g_utf8_get_char(p));
  for (const gchar* p = b.c_str(); *p; p = g_utf8_next_char(p)) y.push_back(g_utf8_get_char(p));
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    // One row of the edit table is kept and overwritten in place; diagonal saves the cell up and
    // to the left before it is lost. For "ab" against "b" the row goes from 0 1 to 1 1 to 2 1, so
    // the distance is 1.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

}  // namespace

nlohmann::ordered_json toJson(const StatusReport& r) {
  nlohmann::ordered_json j;
  for (const auto& w : kStateWords)
    if (w.state == r.state) j["state"] = w.word;
  // An absent value is written as null, not left out: statusFromJson reads the key with at(),
  // which throws when it is missing.
  j["server"] = r.server ? nlohmann::ordered_json(*r.server) : nlohmann::ordered_json(nullptr);
  j["silent"] = r.silent;
  j["lost"] = r.lost;
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
  return j;
}

StatusReport statusFromJson(const nlohmann::json& j) {
  StatusReport r;
  const std::string word = j.at("state").get<std::string>();
  bool known = false;
  for (const auto& w : kStateWords)
    if (word == w.word) {
      r.state = w.state;
      known = true;
    }
  // Same exception family as a missing key or a wrong type, so one catch of
  // nlohmann::json::exception covers every bad shape.
  if (!known) throw nlohmann::json::other_error::create(501, "unknown state", nullptr);
  if (!j.at("server").is_null()) r.server = j.at("server").get<std::string>();
  r.silent = j.at("silent").get<bool>();
  r.lost = j.at("lost").get<bool>();
  if (!j.at("error").is_null()) r.error = j.at("error").get<std::string>();
  return r;
}

std::string statusLine(const StatusReport& r) {
  std::string line = app::badgeOf(r.state).first;
  if (r.server) line += " — " + *r.server;
  // Each flag counts only in its own state: silent adds nothing unless connected, lost nothing
  // unless connecting.
  if (r.state == VpnState::connected && r.silent) line += " — " + std::string(app::kServerSilentWarning);
  if (r.state == VpnState::connecting && r.lost) line += " — " + std::string(app::kConnectionLostNotice);
  if (r.error && !r.error->empty()) line += " — " + *r.error;
  // One line, whatever a failure's text carried.
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

std::optional<Server> selectedServer(const std::vector<Server>& servers, std::optional<int64_t> lastId) {
  for (const Server& s : servers)
    if (lastId && s.id() == *lastId) return s;
  if (servers.empty()) return std::nullopt;
  return servers.front();
}

ServerMatch matchServer(const std::vector<Server>& servers, const std::string& query) {
  ServerMatch match;
  const std::string wanted = folded(query);
  // Ids are compared as text, so "07" does not find server 7. With duplicate names the first in
  // list order wins.
  for (const Server& s : servers)
    if (std::to_string(s.id()) == query || folded(s.displayName()) == wanted || folded(s.name()) == wanted) {
      match.server = s;
      return match;
    }
  for (const Server& s : servers) {
    const std::string name = folded(s.name());
    const std::string shown = folded(s.displayName());
    // The empty query is excluded because find() reports an empty string inside every name.
    const bool contains = !wanted.empty() && (shown.find(wanted) != std::string::npos || wanted.find(name) != std::string::npos);
    if (contains || distance(name, wanted) <= 2) match.close.push_back(s.displayName());
  }
  return match;
}

std::string unknownServerText(const std::string& query, const std::vector<std::string>& close) {
  std::string text = "Сервер «" + query + "» не найден";
  if (!close.empty()) {
    text += ". Похожие: ";
    for (size_t i = 0; i < close.size(); ++i) text += (i ? ", " : "") + close[i];
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

nlohmann::ordered_json serversJson(const std::vector<Server>& servers, std::optional<int64_t> selectedId, bool stale) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Server& s : servers) {
    nlohmann::ordered_json item;
    item["id"] = s.id();
    item["name"] = s.displayName();
    // Without a selected id, or with one that is not in the list, every entry says false.
    item["selected"] = selectedId && *selectedId == s.id();
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json j;
  j["servers"] = std::move(list);
  j["stale"] = stale;
  return j;
}

}  // namespace qm::cli
