#include "app/lasting_work.h"

namespace qm::app {

AsyncScope& lastingWork() {
  // Never destroyed: the process may end from inside one of its tasks (the tray's "Выход").
  static auto* scope = new AsyncScope;
  return *scope;
}

}  // namespace qm::app
