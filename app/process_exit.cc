#include "app/process_exit.h"

#include <cstdlib>
#include <utility>

#include "platform/system/session_bus.h"

namespace qm::app {
namespace {
std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}
}  // namespace

void endProcess() {
  if (hook()) {
    hook()();
    return;
  }
  // A caller on the bus that asked for the end (the panel's "Выход") gets its answer first.
  flushSessionBus();
  std::exit(0);
}

void setEndProcessHookForTesting(std::function<void()> h) { hook() = std::move(h); }

}  // namespace qm::app
