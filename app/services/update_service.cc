#include "app/services/update_service.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lasting_work.h"
#include "app/process_exit.h"
#include "app/services/update_rules.h"
#include "app/single_instance.h"
#include "app/test_report.h"
#include "base/text.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/http/http_client.h"
#include "platform/info/package_info.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

constexpr unsigned kCheckConnectTimeoutMs = 10000;
constexpr unsigned kDownloadReceiveTimeoutMs = 600000;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isHttpsAddress(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  const bool https = scheme && g_ascii_strcasecmp(scheme, "https") == 0;
  g_free(scheme);
  return https;
}

}  // namespace

UpdateService::UpdateService(UpdateServiceOptions options) : _options(std::move(options)) {}

Task<std::optional<AppUpdate>> UpdateService::checkForUpdate() {
  // Everything this object gives is taken before the first wait: the caller may drop it.
  HttpOptions options;
  options.baseUrl = ApiService::baseUrl();  // the same address as every other request
  options.connectTimeoutMs = kCheckConnectTimeoutMs;
  options.caFile = _options.caFile;
  // A background check: whatever goes wrong, the answer is simply "no update".
  try {
    const PackageInfoData info = co_await PackageInfo::builtIn().get();
    // Its own client without hooks: the token never travels with the version check.
    HttpClient client(options);
    HttpRequest request;
    request.method = "GET";
    request.path = "/app-version";
    const HttpResponse response = co_await client.send(request);

    const Json& answer = response.body;
    std::optional<std::string> version = update_rules::offeredVersion(answer);
    if (!version) co_return std::nullopt;
    AppUpdate update;
    update.version = std::move(*version);

    // The probe runs before the comparison, so every check asks `which`.
    update.url = co_await resolveUrl(answer);
    if (update.url.empty() || !isHttpsAddress(update.url)) co_return std::nullopt;
    if (!_isNewer(update.version, info.version)) co_return std::nullopt;
    co_return update;
  } catch (...) {
  }
  co_return std::nullopt;
}

Task<std::string> UpdateService::resolveUrl(Json answer) {
  const std::optional<std::string> manager = co_await _linuxPkgManager();
  co_return update_rules::packageUrl(answer, manager);
}

Task<std::optional<std::string>> UpdateService::_linuxPkgManager() {
  static constexpr const char* kManagers[] = {"dpkg", "rpm"};
  for (const char* name : kManagers) {
    std::vector<std::string> argv;
    argv.push_back("which");
    argv.push_back(name);
    const ProcessResult found = co_await run(argv);
    if (found.exitCode == 0) co_return std::optional<std::string>(name);
  }
  co_return std::nullopt;
}

bool UpdateService::_isNewer(const std::string& remote, const std::string& local) {
  return update_rules::isNewer(remote, local);
}

std::string UpdateService::packageExtension(const std::string& url) { return update_rules::packageExtension(url); }

Task<std::string> UpdateService::downloadUpdate(AppUpdate update, CancelToken cancel,
                                                std::function<void(double)> onProgress) {
  const long long stamp = _options.now ? _options.now() : nowMillis();
  // A new name for every download: a failed one is never picked up again.
  const std::string target =
      tempDir() + "/quenmarrow-update-" + std::to_string(stamp) + "." + packageExtension(update.url);

  HttpOptions options;
  options.receiveTimeoutMs = kDownloadReceiveTimeoutMs;
  options.caFile = _options.caFile;
  HttpClient client(options);
  // The client creates the target new (an existing file or link of that name fails the
  // download untouched) and deletes the partial file on any failure or cancellation.
  std::function<void(uint64_t, uint64_t)> progress = [onProgress](uint64_t received, uint64_t total) {
    if (total > 0 && onProgress) onProgress(static_cast<double>(received) / static_cast<double>(total));
  };
  co_await client.download(update.url, target, cancel, progress);
  co_return target;
}

Task<InstallResult> UpdateService::installUpdate(std::string path) {
  std::vector<std::string> argv;
  if (endsWith(path, ".deb")) {
    argv = {"pkexec", "dpkg", "-i", path};
  } else if (endsWith(path, ".rpm")) {
    argv = {"pkexec", "rpm", "-Uvh", "--force", path};
  } else {
    InstallResult unsupported;
    unsupported.exitCode = 1;
    unsupported.message = "auto-install not supported on this platform";
    co_return unsupported;
  }
  const ProcessResult finished = co_await run(argv);
  InstallResult result;
  result.exitCode = finished.exitCode;
  result.message = text::trimmed(finished.stderrText);
  co_return result;
}

Task<void> UpdateService::restartApp() {
  std::vector<std::string> argv;
  argv.push_back(_options.program.empty() ? executablePath() : _options.program);
  // The guard goes first: a new process that found this one still listening would only hand
  // it "focus" and end, leaving nobody running once this one exits.
  releaseSingleInstance();
  std::exception_ptr failure;
  try {
    // Nothing of this process goes along but what a test hook asked for (none in normal use).
    startDetached(argv, app::testHookDescriptors());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    app::endProcess();
    co_return;  // only where a test watches the end instead
  }
  // Nobody took over: this process stays the running instance.
  co_await reclaimSingleInstance();
  std::rethrow_exception(failure);
}

namespace {

Task<void> restartAfter(unsigned ms) {
  co_await sleepFor(ms);
  // The new process must not restart in turn. Its first frame is not this one's: the test
  // that uses this reads the ready descriptor of the first process only, and may have closed it.
  g_unsetenv("QUENMARROW_TEST_RESTART_AFTER_MS");
  g_unsetenv("QUENMARROW_READY_FD");
  UpdateService service;
  try {
    co_await service.restartApp();
  } catch (...) {
  }
}

}  // namespace

void restartAfterStartupIfRequested() {
  if (!QM_TEST_HOOKS) return;
  const char* text = std::getenv("QUENMARROW_TEST_RESTART_AFTER_MS");
  if (!text || !*text) return;
  const unsigned ms = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  app::lastingWork().spawn(restartAfter(ms));
}

}  // namespace qm
