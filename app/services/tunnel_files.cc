#include "app/services/tunnel_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "app/services/config_rewrite.h"
#include "app/services/tunnel_commands.h"
#include "base/root_only.h"
#include "base/route_script.h"
#include "base/text.h"
#include "base/tunnel_paths.h"
#include "platform/async/sleep.h"
#include "platform/files/own_files.h"

namespace qm::tunnel_files {
namespace {

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The gateway and the device come from one run of `ip` and from one line of its output, so
// they always belong to the same route.
Task<std::optional<net::DefaultRoute>> defaultRouteOutside(Runner run, std::string tunnel) {
  std::vector<std::string> command = {"ip", "route", "show", "default"};
  std::optional<net::DefaultRoute> via;
  try {
    ProcessResult result = co_await run(std::move(command));
    text::LineReader lines(result.stdoutText);
    for (std::string_view line; lines.next(line);) {
      const std::optional<net::DefaultRoute> route = net::firstDefaultRoute(line);
      if (route && route->device != tunnel) {
        via = route;
        break;
      }
    }
  } catch (...) {
    via.reset();
  }
  co_return via;
}

Task<Rewritten> rewriteForLinux(Runner run, std::string config, std::vector<std::string> bypass,
                                std::string postUpScript, std::string preDownScript, std::string tunnel) {
  Rewritten out;
  std::optional<net::DefaultRoute> via;
  if (!bypass.empty()) via = co_await defaultRouteOutside(run, tunnel);
  {
    // Written and released before any child process starts: with a long bypass list the texts
    // are megabytes, and every page the parent holds makes each fork dearer.
    config_rewrite::RouteScripts scripts = config_rewrite::buildRouteScripts(bypass, via);
    if (scripts.routed) out.scriptsVia = via;
    writeOwnFile(postUpScript, scripts.postUp, 0700);
    writeOwnFile(preDownScript, scripts.preDown, 0700);
  }
  std::vector<std::string> chmod = {"chmod", "+x", postUpScript, preDownScript};
  co_await run(std::move(chmod));
  out.config = config_rewrite::rewriteConfigText(config, !bypass.empty(), postUpScript, preDownScript);
  co_return out;
}

Task<std::string> writeTempConfig(Runner run, std::string file, std::string text) {
  const std::string dir = directoryOf(file);
  ensureOwnDirectory(dir, 0700);
  std::vector<std::string> chmodDir = {"chmod", "700", dir};
  co_await run(std::move(chmodDir));
  writeOwnFile(file, text, 0600);
  std::vector<std::string> chmodFile = {"chmod", "600", file};
  co_await run(std::move(chmodFile));
  co_return file;
}

Task<void> ensurePolicy(Runner run, std::string policyPath, std::string copyDir, std::string helperPath) {
  if (entryExists(policyPath)) co_return;  // installed once, never replaced
  // Without a helper that only root can change there is no policy: pkexec then asks for an
  // administrator's password instead of handing out root to whoever can swap the helper.
  const std::optional<std::string> helper = rootonly::rootOwnedFile(helperPath);
  if (!helper) co_return;

  const std::string copy = copyDir + "/" + tunnel_commands::policyFileName();
  try {
    writeOwnFile(copy, tunnel_commands::policyDocument(tunnel_commands::actionId(), *helper), 0644);
  } catch (...) {
    co_return;  // a link or someone else's file at the copy's path: not ours to touch
  }
  int exitCode = -1;
  try {
    std::vector<std::string> install = {"pkexec", "install", "-m", "644", copy, policyPath};
    ProcessResult result = co_await run(std::move(install));
    exitCode = result.exitCode;
  } catch (...) {
    exitCode = -1;
  }
  removeQuietly(copy);
  // polkit reads new actions a moment after the file appears
  if (exitCode == 0) co_await sleepFor(400);
}

bool blockMarked(const std::string& guardMarker) {
  const std::optional<std::string> mark = readText(guardMarker);
  return mark && mark->starts_with("block");
}

bool leftoversFound(const std::string& stateDir, const std::string& guardMarker) {
  for (std::string_view name : {tunnel_paths::kOurResolvConfName, tunnel_paths::kResolvconfRecordName})
    if (entryExists(stateDir + "/" + std::string(name))) return true;
  return entryExists(guardMarker);
}

Task<std::optional<net::DefaultRoute>> rewriteScriptsForRouteNow(Runner run, std::string postUpScript,
                                                                 std::string preDownScript, std::string tunnel) {
  const std::optional<net::DefaultRoute> before = bypassViaOfScript(preDownScript);
  if (!before) co_return std::nullopt;
  std::vector<std::string> bypass;
  try {
    for (const net::Ipv4Prefix& network :
         net::parseRouteScript(readText(preDownScript).value_or(""), net::RouteVerb::Del).networks)
      bypass.push_back(net::toString(network));
  } catch (const net::RouteScriptRefused&) {
    co_return std::nullopt;
  }
  const std::optional<net::DefaultRoute> now = co_await defaultRouteOutside(run, tunnel);
  // No way out at all: the scripts keep the last one, which the next change replaces.
  if (!now) co_return before;
  if (*now == *before) co_return before;
  config_rewrite::RouteScripts scripts = config_rewrite::buildRouteScripts(bypass, now);
  writeOwnFile(postUpScript, scripts.postUp, 0700);
  writeOwnFile(preDownScript, scripts.preDown, 0700);
  co_return scripts.routed ? now : std::nullopt;
}

std::optional<net::DefaultRoute> bypassViaOfScript(const std::string& preDownScript) {
  struct stat st {};
  if (lstat(preDownScript.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) return std::nullopt;
  const std::string text = readText(preDownScript).value_or("");
  try {
    net::BypassRoutes routes = net::parseRouteScript(text, net::RouteVerb::Del);
    if (!routes.networks.empty()) return routes.via;
  } catch (const net::RouteScriptRefused&) {
  }
  return std::nullopt;
}

}  // namespace qm::tunnel_files
