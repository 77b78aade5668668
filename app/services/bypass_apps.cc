/*
 * Stores which applications the user wants around the tunnel, reads their desktop entries through
 * GIO and starts them. IDs from chosen() become records through describe(), and launch() runs a
 * record's command by starting this same executable in its launcher mode, then reads the outcome
 * from its standard error. describe() and installed() both build records with appOf(), so an entry
 * without a usable command shows up in neither. Writers and listeners share the one object behind
 * changes().
 */
#include "app/services/bypass_apps.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/services/bypass_launcher.h"
#include "platform/async/with_timeout.h"
#include "platform/preferences/preferences_store.h"
#include "platform/process/process.h"

namespace qm {
namespace {

// For comparison only, not display: folding can change the length of a text, as "ß" becomes "ss".
std::string folded(const std::string& text) {
  gchar* f = g_utf8_casefold(text.c_str(), -1);
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

// No value means GIO's own lookup is used; a value, even an empty list, replaces it completely.
std::optional<std::vector<std::string>>& testFolders() {
  static std::optional<std::vector<std::string>> folders;
  return folders;
}

// Copies the strings out, so the record outlives `info`, which stays the caller's to release.
// `knownId` wins over GIO's answer because an entry loaded from a file path may carry no ID. A
// null `info` is accepted, so callers can pass a failed lookup straight in.
std::optional<DesktopApp> appOf(GDesktopAppInfo* info, const char* knownId = nullptr) {
  if (!info) return std::nullopt;
  GAppInfo* app = G_APP_INFO(info);
  const char* id = knownId ? knownId : g_app_info_get_id(app);
  const char* exec = g_app_info_get_commandline(app);
  if (!id || !exec) return std::nullopt;
  DesktopApp out;
  out.id = id;
  out.name = g_app_info_get_name(app) ? g_app_info_get_name(app) : id;
  out.command = BypassApps::commandOf(exec);
  if (GIcon* icon = g_app_info_get_icon(app)) {
    gchar* text = g_icon_to_string(icon);
    out.icon = text ? text : "";
    g_free(text);
  }
  // An Exec that does not parse, or one made of field codes alone such as "%f", leaves nothing to
  // start.
  if (out.command.empty()) return std::nullopt;
  return out;
}

// How long a launch is watched: a program still running then has not handed its window over.
constexpr unsigned kWatchMs = (BypassLauncher::kAtOnceSeconds + 2) * 1000;

}  // namespace

Task<std::vector<std::string>> BypassApps::chosen() {
  std::optional<std::string> text = co_await PreferencesStore::instance().getString(kPreferenceKey);
  std::vector<std::string> ids;
  if (!text) co_return ids;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an array
  // and so ends as an empty list.
  const nlohmann::json list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) co_return ids;
  // Other types are skipped and the first of equal IDs keeps its place: ["a", 7, "b", "a"] gives
  // a, b.
  for (const auto& e : list)
    if (e.is_string() && std::find(ids.begin(), ids.end(), e.get<std::string>()) == ids.end())
      ids.push_back(e.get<std::string>());
  co_return ids;
}

Task<void> BypassApps::setChosen(std::vector<std::string> ids) {
  co_await PreferencesStore::instance().setString(kPreferenceKey, nlohmann::json(ids).dump());
  // Published only after the store has finished, so a listener that calls chosen() in response
  // reads the new list. If storing throws, nobody is told. The tray ignores the 0.
  changes().publish(0);
}

Broadcast<int>& BypassApps::changes() {
  // Never destroyed, so a subscription cancelled while the process exits still finds it.
  static auto* broadcast = new Broadcast<int>();
  return *broadcast;
}

void BypassApps::useApplicationFoldersForTesting(std::vector<std::string> folders) {
  if (QM_TEST_HOOKS) testFolders() = std::move(folders);
}

// Unlike installed(), this does not ask whether the entry is shown in menus, so a chosen entry
// that is later hidden still resolves.
std::optional<DesktopApp> BypassApps::describe(const std::string& id) {
  GDesktopAppInfo* info = nullptr;
  if (testFolders()) {
    // The first folder that has the entry wins. An ID with a slash is refused, as it would form a
    // path outside the folder itself.
    for (const std::string& folder : *testFolders())
      if (!info && id.find('/') == std::string::npos) info = g_desktop_app_info_new_from_filename((folder + "/" + id).c_str());
  } else {
    info = g_desktop_app_info_new(id.c_str());
  }
  std::optional<DesktopApp> app = appOf(info, id.c_str());
  if (info) g_object_unref(info);
  return app;
}

std::vector<DesktopApp> BypassApps::installed() {
  std::vector<DesktopApp> apps;
  GList* all = nullptr;
  if (testFolders()) {
    for (const std::string& folder : *testFolders()) {
      GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
      // A folder that cannot be opened gives a null `dir` and is passed over.
      for (const char* name; dir && (name = g_dir_read_name(dir));) {
        if (!g_str_has_suffix(name, ".desktop")) continue;
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((folder + "/" + name).c_str());
        if (info && g_app_info_should_show(G_APP_INFO(info)))
          if (std::optional<DesktopApp> app = appOf(info, name)) apps.push_back(std::move(*app));
        if (info) g_object_unref(info);
      }
      if (dir) g_dir_close(dir);
    }
  } else {
    all = g_app_info_get_all();
  }
  // With test folders `all` is still null, so this loop and the freeing below do nothing.
  for (GList* l = all; l; l = l->next) {
    GAppInfo* info = G_APP_INFO(l->data);
    if (G_IS_DESKTOP_APP_INFO(info) && g_app_info_should_show(info))
      if (std::optional<DesktopApp> app = appOf(G_DESKTOP_APP_INFO(info))) apps.push_back(std::move(*app));
  }
  g_list_free_full(all, g_object_unref);
  // Names are compared by the locale's rules. The ID settles equal names, since std::sort alone
  // promises no order for them.
  std::sort(apps.begin(), apps.end(), [](const DesktopApp& a, const DesktopApp& b) {
    const int order = g_utf8_collate(a.name.c_str(), b.name.c_str());
    return order != 0 ? order < 0 : a.id < b.id;
  });
  return apps;
}

std::vector<DesktopApp> BypassApps::matching(const std::vector<DesktopApp>& apps, const std::string& query) {
  const std::string needle = folded(query);
  std::vector<DesktopApp> out;
  for (const DesktopApp& app : apps)
    if (needle.empty() || folded(app.name).find(needle) != std::string::npos) out.push_back(app);
  return out;
}

// For example, `foo --title="My App" --url=%u %U` gives foo, "--title=My App" and "--url=": the
// quotes go, a code inside an argument vanishes, and an argument that was only a code is dropped
// whole.
std::vector<std::string> BypassApps::commandOf(const std::string& exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  std::vector<std::string> out;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return out;
  for (gint i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string kept;
    // Tells an argument emptied by dropping codes from one written as "" in the entry, which is a
    // real argument and is kept.
    bool onlyCodes = !arg.empty();
    for (std::size_t k = 0; k < arg.size(); ++k) {
      // A "%" at the very end has no letter after it and is copied as it stands.
      if (arg[k] == '%' && k + 1 < arg.size()) {
        if (arg[k + 1] == '%') {
          kept += '%';
          onlyCodes = false;
        }
        ++k;  // a field code: nothing is opened, so each stands for nothing
        continue;
      }
      kept += arg[k];
      onlyCodes = false;
    }
    if (!onlyCodes) out.push_back(kept);
  }
  g_strfreev(argv);
  return out;
}

Task<std::optional<std::string>> BypassApps::launch(DesktopApp app) {
  // The limit is (3 + 2) * 1000 = 5000 ms: past the launcher's own 3-second mark, so its hand-over
  // note can still arrive. Running out of time counts as a program that is running.
  std::optional<ProcessResult> ended = co_await withTimeout(run(BypassLauncher::selfCommand(app.command)), kWatchMs);
  if (!ended) co_return std::nullopt;
  // The launcher's own lines; the last one says what matters.
  std::string said;
  std::size_t at = 0;
  const std::string& err = ended->stderrText;
  // Only a prefix at the start of a line counts, and each match overwrites the one before, which
  // leaves the last line in `said`.
  while ((at = err.find(BypassLauncher::kLinePrefix, at)) != std::string::npos) {
    if (at == 0 || err[at - 1] == '\n') {
      const std::size_t start = at + std::char_traits<char>::length(BypassLauncher::kLinePrefix);
      // Without a closing line feed find() gives npos; the count is then far too large, and substr
      // stops at the end of the text.
      said = err.substr(start, err.find('\n', start) - start);
    }
    ++at;
  }
  // The launcher's hand-over line also explains the cause at length; only the short advice is
  // passed on. Other lines are returned whole.
  if (said.find(bypass_texts::kCloseFirst) != std::string::npos) co_return std::string(bypass_texts::kCloseFirst);
  if (!said.empty()) co_return said;
  co_return std::nullopt;
}

}  // namespace qm
