// Starting a program around the tunnel (`quenmarrow-vpn --without-vpn -- COMMAND [ARGS…]`, and
// the settings section and the tray through it): this process asks the user's own systemd
// manager, over its D-Bus (org.freedesktop.systemd1 on $XDG_RUNTIME_DIR/bus), for a transient
// scope in our slice holding itself, as `systemd-run --user --scope --slice=…` does; then root's
// helper loads the slice into the tunnel's table (`tunnel_helper apps`), and only then does the
// program start, as this process's child, in that scope. Every process it starts stays there.
//
// A program that ends at once usually handed its window to a copy already running outside the
// scope: the launcher says so. Its own messages are lines on standard error that start with
// kLinePrefix; the last one says why it failed, or what the user should know.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm {

namespace bypass_texts {
inline constexpr const char* kNoCgroup2 = "Недоступно: в системе нет cgroup v2 в /sys/fs/cgroup";
inline constexpr const char* kNoUserManager = "Недоступно: не запущен пользовательский менеджер systemd";
inline constexpr const char* kCloseFirst = "Закройте приложение перед запуском без VPN";
}  // namespace bypass_texts

struct BypassLauncher {
  static constexpr const char* kLinePrefix = "quenmarrow-vpn: ";
  // Seconds within which an ended program counts as having handed its window over.
  static constexpr int kAtOnceSeconds = 3;

  // Why programs cannot go around the tunnel on this machine, or nothing when they can. Only
  // looks at files: safe on the main loop.
  static std::optional<std::string> unavailableReason();

  // The whole launch, for the command line: the program's own exit status, or 1 with a line
  // saying why it could not be started around the tunnel. `helpersDir` holds tunnel_helper.
  static int run(const std::vector<std::string>& command, const std::string& helpersDir);

  // The arguments of this program that launch `command` around the tunnel.
  static std::vector<std::string> selfCommand(const std::vector<std::string>& command);
};

}  // namespace qm
