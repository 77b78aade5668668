#include "platform/system/system_paths.h"

#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>

namespace qm {

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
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
