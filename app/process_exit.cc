#include "app/process_exit.h"

#include <cstdlib>
#include <utility>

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
  std::exit(0);
}

void setEndProcessHookForTesting(std::function<void()> h) { hook() = std::move(h); }

}  // namespace qm::app
