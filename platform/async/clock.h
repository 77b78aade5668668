// Waiting for time to pass, as something an owner is given: the program's clock waits on the
// main loop, a test's lets the time pass when the test says so.
#pragma once

#include <memory>

#include "platform/async/task.h"

namespace qm {

class Clock {
 public:
  virtual ~Clock() = default;
  // Ends `ms` milliseconds from now. Destroying the waiting frame ends the wait.
  [[nodiscard]] virtual Task<void> sleep(unsigned ms) = 0;

  // The main loop's clock (sleepFor).
  static std::shared_ptr<Clock> system();
};

}  // namespace qm
