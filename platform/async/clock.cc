/*
 * Backs one process-wide clock with main-loop timers.
 */
#include "platform/async/clock.h"

#include "platform/async/sleep.h"

namespace qm {
namespace {

class SystemClock final : public Clock {
 public:
  // The task is lazy: ms counts from its start, not from this call.
  Task<void> sleep(unsigned ms) override { co_await sleepFor(ms); }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace qm
