// Test-only reports of what a screen shows. QUENMARROW_TEST_STATE_FD names a descriptor that
// screens write one JSON line to whenever what they show changes; the end-to-end tests read it
// to know where to click and what the user sees. Without the variable nothing is written, and
// a screen asks `enabled()` before it computes anything for it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qm::app {

class TestReport {
 public:
  TestReport();
  bool enabled() const { return _fd >= 0; }
  // Writes `line` unless it is the same as the last one written through this reporter.
  void write(const nlohmann::json& line);

 private:
  int _fd = -1;
  std::string _last;
};

// The descriptor that the environment variable `name` names, or -1 when it is unset or not a
// number above 2 (the standard three are never a test's).
int descriptorFromEnv(const char* name);

// The descriptors of every test hook of the program that are open in this process: a restart
// hands them on, so that a test hears from the new process too.
std::vector<int> testHookDescriptors();

}  // namespace qm::app
