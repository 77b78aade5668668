/*
 * Checks two start-up decisions as plain function calls: which argument lists count as an
 * autostart, and where the single-instance socket lies with and without a per-user runtime
 * directory.
 */
#include <string>
#include <vector>

#include "app/main.h"
#include "app/single_instance.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

TEST(AutostartFlag, OnlyTheWholeCaseSensitiveElementCounts) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"--autostart"}, true},
      {{"x", "--autostart", "y"}, true},
      {{"y", "--autostart"}, true},
      {{"--autostart=1"}, false},
      {{"-autostart"}, false},
      {{"--AUTOSTART"}, false},
      {{" --autostart"}, false},
  };
  for (const auto& c : cases) {
    // The brackets show an element's edges in a failure message, such as the leading space in "[
    // --autostart]".
    std::string joined;
    for (auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(app::autostartRequested(c.args), c.expected) << joined;
  }
}

TEST(InstanceSocketPath, IsPerUser) {
  const char* old = g_getenv("XDG_RUNTIME_DIR");
  // Copied because the string g_getenv returned may no longer be valid once the variable is set or
  // unset below.
  std::string saved = old ? old : "";
  g_setenv("XDG_RUNTIME_DIR", "/run/user/1234", TRUE);
  EXPECT_EQ(defaultInstanceSocketPath(), "/run/user/1234/quenmarrow_vpn_instance.sock");
  g_unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(defaultInstanceSocketPath(), "/tmp/quenmarrow_vpn_instance-" + std::to_string(getuid()) + ".sock");
  if (old) g_setenv("XDG_RUNTIME_DIR", saved.c_str(), TRUE);
}

}  // namespace
}  // namespace qm
