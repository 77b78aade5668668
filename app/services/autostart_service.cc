#include "app/services/autostart_service.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/async/sleep.h"
#include "platform/files/own_files.h"
#include "platform/preferences/preferences_store.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"

namespace qm {
namespace {

constexpr const char* kBootUnit = "quenmarrow-vpn-boot";
constexpr const char* kBootHashKey = "boot_config_hash";
constexpr const char* kEntryRelativePath = "/.config/autostart/quenmarrow-vpn.desktop";
constexpr const char* kPeerRoutesLine = "AllowedIPs = 0.0.0.0/0";

constexpr std::string_view kDesktopEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Quenmarrow VPN\n"
    "Exec=/opt/quenmarrow_vpn/quenmarrow_vpn --autostart\n"
    "Icon=quenmarrow-vpn\n"
    "X-GNOME-Autostart-enabled=true\n"
    "NoDisplay=false\n"
    "Terminal=false\n";

// The installer reads the file only while it runs, and the file holds the tunnel's private
// key: it goes when its scope ends, whether the call succeeded, threw, or its frame was dropped.
class TempFile {
 public:
  explicit TempFile(std::string path) : _path(std::move(path)) {}
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const noexcept { return _path; }
  void remove() noexcept {
    if (!_path.empty()) removeQuietly(_path);
    _path.clear();
  }

 private:
  std::string _path;
};

// Calls `unit` for each UTF-16 code unit of the UTF-8 text. A byte that does not start a valid
// sequence stands for U+FFFD, so every input has a defined hash.
template <typename F>
void forEachUtf16Unit(std::string_view s, F unit) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      unit(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += len;
  }
}

Task<bool> unitIsEnabled() {
  std::vector<std::string> argv = {"systemctl", "is-enabled", kBootUnit};
  ProcessResult result = co_await run(std::move(argv));
  co_return result.exitCode == 0;
}

Task<std::string> writeTempConfig(std::string directory, std::string config) {
  // Two refreshes in the same millisecond would want the same name: the later one waits for
  // the next millisecond. A name that stays taken is left to createNewFile, which refuses it.
  for (int attempt = 0;; ++attempt) {
    std::string path = directory + "/qvpn_cfg_" + std::to_string(nowMillis());
    struct stat st {};
    if (attempt < 3 && lstat(path.c_str(), &st) == 0) {
      co_await sleepFor(1);
      continue;
    }
    createNewFile(path, config, 0600);
    co_return path;
  }
}

Task<bool> installerEnable(std::string helperPath, std::string tempDirectory, std::string config) {
  std::string path = co_await writeTempConfig(std::move(tempDirectory), std::move(config));
  TempFile file(path);
  std::vector<std::string> argv = {"pkexec", helperPath, "enable", path};
  ProcessResult result = co_await run(std::move(argv));
  co_return result.exitCode == 0;
}

Task<bool> installerDisable(std::string helperPath) {
  std::vector<std::string> argv = {"pkexec", helperPath, "disable"};
  ProcessResult result = co_await run(std::move(argv));
  co_return result.exitCode == 0;
}

Task<bool> setBootEnabled(std::string helperPath, std::string tempDirectory, bool enabled,
                          std::optional<std::string> config) {
  if (!enabled) co_return co_await installerDisable(std::move(helperPath));
  if (!config || config->empty()) co_return false;
  // "enable" gets the configuration as issued; only later refreshes hand over the boot form.
  co_return co_await installerEnable(std::move(helperPath), std::move(tempDirectory), std::move(*config));
}

Task<void> refreshBootConfig(std::string helperPath, std::string tempDirectory, std::string config) {
  bool enabled = co_await unitIsEnabled();
  if (!enabled) co_return;
  std::string bootConfig = AutostartService::_simplifyConfig(config);
  std::string hash = std::to_string(configurationHash(bootConfig));
  std::optional<std::string> installed = co_await PreferencesStore::instance().getString(kBootHashKey);
  if (installed == hash) co_return;

  std::string path = co_await writeTempConfig(std::move(tempDirectory), std::move(bootConfig));
  TempFile file(path);
  std::vector<std::string> argv = {"pkexec", helperPath, "update", path};
  ProcessResult result = co_await run(std::move(argv));
  file.remove();
  // Only an accepted update is remembered, so a failed one is tried again next time.
  if (result.exitCode == 0) co_await PreferencesStore::instance().setString(kBootHashKey, hash);
}

[[noreturn]] void failFile(const std::string& path, const std::string& why) { throw FileError(path + ": " + why); }

Task<void> writeOrRemoveEntry(std::string path, bool enabled) {
  if (!enabled) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) failFile(path, std::string("cannot delete: ") + strerror(errno));
    co_return;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) failFile(path, "cannot create its directory: " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) failFile(path, std::string("cannot open: ") + strerror(errno));
  out.write(kDesktopEntry.data(), static_cast<std::streamsize>(kDesktopEntry.size()));
  out.close();
  if (!out) failFile(path, "cannot write");
}

}  // namespace

uint32_t configurationHash(std::string_view utf8) {
  uint32_t h = 0;
  forEachUtf16Unit(utf8, [&h](uint32_t c) {
    h += c;
    h += h << 10;
    h ^= h >> 6;
  });
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  h &= 0x3FFFFFFFu;
  return h == 0 ? 1 : h;
}

AutostartService::AutostartService() : AutostartService(executableDir() + "/helpers/install_service", tempDir()) {}

AutostartService::AutostartService(std::string helperPath, std::string tempDirectory)
    : _helperFile(std::move(helperPath)), _tempDirectory(std::move(tempDirectory)) {}

std::string AutostartService::_desktopFilePath() const {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + kEntryRelativePath;
}

// The coroutines below get copies of what they need, so an object dropped while its call is
// still waiting for a child process leaves nothing dangling.

Task<void> AutostartService::setEnabled(bool enabled) { return writeOrRemoveEntry(_desktopFilePath(), enabled); }

Task<bool> AutostartService::isSystemBootEnabled() { return unitIsEnabled(); }

Task<bool> AutostartService::setSystemBootEnabled(bool enabled, std::optional<std::string> config) {
  return setBootEnabled(_helperFile, _tempDirectory, enabled, std::move(config));
}

Task<void> AutostartService::updateSystemConfigIfNeeded(std::string config) {
  return refreshBootConfig(_helperFile, _tempDirectory, std::move(config));
}

Task<std::string> AutostartService::_writeTmp(std::string config) {
  return writeTempConfig(_tempDirectory, std::move(config));
}

std::string AutostartService::_simplifyConfig(std::string_view config) {
  std::string out;
  out.reserve(config.size());
  bool inPeer = false;
  bool peerRoutesWritten = false;
  bool first = true;
  auto keep = [&](std::string_view line) {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  size_t start = 0;
  while (true) {
    size_t end = config.find('\n', start);
    std::string_view line = config.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view k = text::trimmed(line);
    if (k == "[Peer]") {
      keep(line);
      inPeer = true;
      peerRoutesWritten = false;
    } else if (k.starts_with("[") && k.ends_with("]")) {
      keep(line);
      inPeer = false;
    } else if (inPeer && k.starts_with("AllowedIPs")) {
      // One address line per peer, at the place of its first: the boot tunnel carries everything.
      if (!peerRoutesWritten) keep(kPeerRoutesLine);
      peerRoutesWritten = true;
    } else if (k.starts_with("PostUp") || k.starts_with("PreDown")) {
      // The hooks route the bypass list through a gateway known only at connect time.
    } else {
      keep(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace qm
