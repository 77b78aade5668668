#include "tests/support/private_preferences.h"

#include <cstdlib>

#include "tests/support/loop_fixture.h"

namespace qm::test {

void usePrivatePreferences() {
  static TempDir configHome;
  setenv("XDG_CONFIG_HOME", configHome.path().c_str(), 1);
  // No Secret Service: the token and configurations stay in the private file.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace qm::test
