#include "app/test_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qm::app {

int descriptorFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return -1;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  return (end && *end == '\0' && fd > 2 && fd < 1024) ? static_cast<int>(fd) : -1;
}

std::vector<int> testHookDescriptors() {
  std::vector<int> fds;
  for (const char* name : {"QUENMARROW_TEST_STATE_FD", "QUENMARROW_READY_FD"}) {
    const int fd = descriptorFromEnv(name);
    if (fd >= 0 && fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

TestReport::TestReport() : _fd(descriptorFromEnv("QUENMARROW_TEST_STATE_FD")) {}

void TestReport::write(const nlohmann::json& line) {
  if (_fd < 0) return;
  std::string shown = line.dump();
  if (shown == _last) return;
  _last = shown;
  // When the screen showed it: a test measures how long a change took to be seen.
  nlohmann::json stamped = line;
  stamped["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string text = stamped.dump() + "\n";
  // Best effort: a reader that went away must not disturb the screen.
  [[maybe_unused]] ssize_t n = ::write(_fd, text.data(), text.size());
}

}  // namespace qm::app
