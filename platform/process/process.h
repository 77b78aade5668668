// Child processes: an explicit argument list, no shell, the program found on PATH, the
// environment inherited, and the whole standard output and error captured as text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/task.h"

namespace qm {

struct ProcessResult {
  int exitCode = 0;  // the exit status, or 128 + the signal number for a killed child
  std::string stdoutText;
  std::string stderrText;
};

// A program that could not be started (not found, not executable, ...).
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs argv[0] with the remaining elements as its arguments and waits for it to end.
// Output that is not valid UTF-8 is repaired with U+FFFD, never rejected.
Task<ProcessResult> run(std::vector<std::string> argv);

// Starts a program that outlives this process (the restart after an update), in a session of
// its own. Throws ProcessError when it cannot be started. The new process gets none of this
// one's descriptors but the standard three and those in `passFds`, each under its own number.
void startDetached(const std::vector<std::string>& argv, const std::vector<int>& passFds = {});

}  // namespace qm
