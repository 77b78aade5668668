#include "app/services/update_service.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "app/process_exit.h"
#include "app/single_instance.h"
#include "app/test_report.h"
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

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The text form of a reply value: a text as it is, anything else as JSON.
std::string textForm(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// A whole number as a version piece may spell it: blanks around it, an optional sign, and
// "0x" for hexadecimal. Anything else (empty, letters, out of range) is not a number.
std::optional<int64_t> wholeNumber(std::string_view piece) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = piece.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  piece = piece.substr(first, piece.find_last_not_of(kBlanks) - first + 1);
  bool negative = false;
  if (piece.front() == '+' || piece.front() == '-') {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  int base = 10;
  if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
    base = 16;
    piece.remove_prefix(2);
  }
  if (piece.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude, base);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// "1.2.3+7" → {1, 2, 3}; pieces that are not whole numbers count as 0.
std::vector<int64_t> versionNumbers(const std::string& version) {
  std::string_view text(version);
  text = text.substr(0, text.find('+'));
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    numbers.push_back(wholeNumber(text.substr(start, dot == std::string_view::npos ? dot : dot - start)).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

bool isHttpsAddress(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  const bool https = scheme && g_ascii_strcasecmp(scheme, "https") == 0;
  g_free(scheme);
  return https;
}

// The package address for one package manager: its member when present and not null, which
// must then be a text.
std::optional<std::string> packageMember(const Json& platform, const char* key) {
  auto it = platform.find(key);
  if (it == platform.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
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
    if (!answer.is_object()) co_return std::nullopt;
    auto platform = answer.find("linux");
    if (platform == answer.end() || !platform->is_object()) co_return std::nullopt;
    auto version = platform->find("version");
    if (version == platform->end() || version->is_null()) co_return std::nullopt;
    AppUpdate update;
    update.version = textForm(*version);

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
  auto platform = answer.find("linux");  // end() for anything but an object
  if (platform == answer.end() || !platform->is_object()) co_return std::string();
  // A dpkg machine never takes "rpm" and an rpm machine never takes "deb".
  if (manager == "dpkg") {
    if (auto deb = packageMember(*platform, "deb")) co_return *deb;
  } else if (manager == "rpm") {
    if (auto rpm = packageMember(*platform, "rpm")) co_return *rpm;
  }
  auto url = platform->find("url");
  if (url == platform->end() || url->is_null()) co_return std::string();
  co_return textForm(*url);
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
  const std::vector<int64_t> r = versionNumbers(remote);
  const std::vector<int64_t> l = versionNumbers(local);
  for (size_t i = 0; i < 3; ++i) {
    const int64_t a = i < r.size() ? r[i] : 0;
    const int64_t b = i < l.size() ? l[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::string UpdateService::packageExtension(const std::string& url) {
  const std::string piece = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
  if (endsWith(piece, ".tar.gz")) return "tar.gz";
  const auto dot = piece.rfind('.');
  return lowerAscii(dot == std::string::npos ? piece : piece.substr(dot + 1));
}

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
  result.message = trimmed(finished.stderrText);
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
  spawn(restartAfter(ms));
}

}  // namespace qm
