// The files a tunnel goes up with, and what root leaves behind while one is up. Each step runs
// its programs through the `Runner` it is given (the service's own), never the shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "platform/async/task.h"
#include "platform/process/process.h"

namespace qm::tunnel_files {

using Runner = std::function<Task<ProcessResult>(std::vector<std::string>)>;

// The whole file, links followed; nothing when it cannot be read.
std::optional<std::string> readText(const std::string& path);
bool entryExists(const std::string& path);

// The first default route of `ip route show default` that does not go through `tunnel`: a
// tunnel carrying everything may add one through itself, and the bypass routes must never.
// Nothing when there is none or `ip` cannot run.
Task<std::optional<net::DefaultRoute>> defaultRouteOutside(Runner run, std::string tunnel);

struct Rewritten {
  std::string config;
  // The way out the route scripts were written for: set only when they hold routes.
  std::optional<net::DefaultRoute> scriptsVia;
};
// The issued configuration with the bypass routes as PostUp/PreDown scripts beside it.
Task<Rewritten> rewriteForLinux(Runner run, std::string config, std::vector<std::string> bypass,
                                std::string postUpScript, std::string preDownScript, std::string tunnel);

// Writes the configuration into `file` (its directory 0700, the file 0600, both the user's
// own: a link or another user's entry is refused) and gives the path.
Task<std::string> writeTempConfig(Runner run, std::string file, std::string text);

// Installs the polkit action for the root-owned `helperPath` when `policyPath` is missing: the
// policy is installed once, never replaced; every failure is ignored (pkexec then asks for a
// password).
Task<void> ensurePolicy(Runner run, std::string policyPath, std::string copyDir, std::string helperPath);

// Root's guard mark says its table blocks (the kill switch).
bool blockMarked(const std::string& guardMarker);
// Root's record of a resolver it changed, or the mark of its guard: a tunnel that never came
// down left them.
bool leftoversFound(const std::string& stateDir, const std::string& guardMarker);
// The route scripts written anew, with the same ranges, for the default route outside `tunnel`
// as it is now: the helper copies them again at the next up, so a tunnel that comes back goes
// out the machine's way out of that moment, not the one it first went up with. Scripts that
// are not the user's or hold no routes are left alone. Gives the way the scripts now name.
Task<std::optional<net::DefaultRoute>> rewriteScriptsForRouteNow(Runner run, std::string postUpScript,
                                                                 std::string preDownScript, std::string tunnel);
// Where the bypass routes of a tunnel brought up by an earlier run of the client go: its own
// PreDown script says, when it is the user's and holds routes.
std::optional<net::DefaultRoute> bypassViaOfScript(const std::string& preDownScript);

}  // namespace qm::tunnel_files
