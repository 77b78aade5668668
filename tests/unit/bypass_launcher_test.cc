// The launch around the tunnel as a user starts it: the command line that asks for it, the
// desktop entry's command as the launcher runs it, and the real program refusing with one line
// where the machine has no user manager to make the scope.
#include "app/services/bypass_launcher.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/services/bypass_apps.h"
#include "platform/process/process.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using Args = std::vector<std::string>;

TEST(DesktopCommandTest, ExecIsSplitAsAShellWouldAndFieldCodesStandForNothing) {
  struct Case {
    const char* exec;
    Args command;
  };
  const std::vector<Case> cases = {
      {"firefox-esr %u", {"firefox-esr"}},
      {"gimp-2.10 %U", {"gimp-2.10"}},
      {"\"/opt/My App/run\" --name \"two words\" %F", {"/opt/My App/run", "--name", "two words"}},
      {"env LANG=C app --title=%c --icon %i %k", {"env", "LANG=C", "app", "--title=", "--icon"}},
      {"printf 100%%", {"printf", "100%"}},
      {"app --file=%f.txt", {"app", "--file=.txt"}},
      {"app 'single quoted %u'", {"app", "single quoted "}},
      {"", {}},
      {"app \"unterminated", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(BypassApps::commandOf(c.exec), c.command) << c.exec;
}

class WithoutVpnProgramTest : public test::LoopTest {};

// On a machine without cgroup v2 at /sys/fs/cgroup, or without a running user manager (none
// serves the empty runtime folder here), nothing is started: one line says why, and the
// status is not 0.
TEST_F(WithoutVpnProgramTest, RefusesWithOneLineWhereNoScopeCanBeMade) {
  test::TempDir runtime;
  const std::string marker = runtime / "ran";
  const std::string program = std::string(QM_BINARY_DIR) + "/quenmarrow_vpn";
  auto r = run(qm::run({"env", "XDG_RUNTIME_DIR=" + runtime.path(), program, "--without-vpn", "--", "touch", marker}),
               20000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_TRUE(r->stderrText == "quenmarrow-vpn: Недоступно: в системе нет cgroup v2 в /sys/fs/cgroup\n" ||
              r->stderrText == "quenmarrow-vpn: Недоступно: не запущен пользовательский менеджер systemd\n")
      << r->stderrText;
  EXPECT_EQ(r->stdoutText, "");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the command ran";

  r = run(qm::run({program, "--without-vpn", "touch", marker}), 20000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 2);
  EXPECT_EQ(r->stderrText, "quenmarrow-vpn: использование: quenmarrow-vpn --without-vpn -- КОМАНДА [АРГУМЕНТЫ…]\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace qm
