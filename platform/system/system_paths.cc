#include "platform/system/system_paths.h"

#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace qm {

std::string executablePath() {
  // Read once, at start-up (the view asks for its assets first thing). A package upgrade
  // replaces the file under a running program, and from then on the kernel names the old
  // program "<path> (deleted)"; the restart that follows must start the new file at <path>.
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string p(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
    return p;
  }();
  return path;
}

std::string executableDir() {
  std::string p = executablePath();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

std::string tempDir() {
  std::string t = g_get_tmp_dir();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

long long nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qm
