// Drives the real VpnService from the command line for the tunnel end-to-end test.
//
//   tunnel_driver [--helpers DIR] [--policy-dir DIR/] COMMAND...
//
// Commands run in order, in one process:
//   connect CONFIG_FILE BYPASS_FILE   the bypass file holds one entry per line
//   start-connect CONFIG BYPASS       the same, without waiting for it (a later command is
//                                     a press while it runs)
//   disconnect                        prints "disconnect failed: WHY" when the tunnel stays up
//   check                             checkInitialStatus
//   killswitch on|off                 the user's kill switch, as the settings screen sets it
//   connect-answered CONFIG BYPASS    connect, then run until the tunnel answers; prints
//                                     "answered after N ms" from the start of the connect
//   kill-switch-on                    the kill switch turned on (the block goes in)
//   pause                             prints "paused" and waits for a line on standard input,
//                                     the loop running: changes made meanwhile are reported
//
// Every status the service publishes is printed as "status: TEXT"; the last one read from
// the service as "final: TEXT". Everything else keeps the production paths.
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/services/vpn_service.h"
#include "platform/async/spawn.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "tunnel_driver: cannot read " << path << "\n";
    std::exit(2);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// Runs the loop until a line arrives on standard input.
void pauseForALine() {
  std::printf("paused\n");
  std::fflush(stdout);
  bool got = false;
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel*, GIOCondition, gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &got);
  while (!got) g_main_context_iteration(nullptr, TRUE);
  g_io_channel_unref(in);
  std::string line;
  std::getline(std::cin, line);
}

void runToEnd(qm::Task<void> task) {
  task.start();
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
  try {
    task.result();
  } catch (const std::exception& e) {
    std::printf("disconnect failed: %s\n", e.what());
  }
  // Let queued statuses reach the listener before the next command.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

[[noreturn]] void usage() {
  std::cerr << "usage: tunnel_driver [--helpers DIR] [--policy-dir DIR/] "
               "(connect CONFIG BYPASS | start-connect CONFIG BYPASS | connect-answered CONFIG BYPASS | disconnect | "
               "check | killswitch on|off | pause)...\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qm::VpnService::Paths paths;
  size_t i = 0;
  for (; i + 1 < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    if (args[i] == "--helpers") {
      paths.helpersDir = args[i + 1];
    } else if (args[i] == "--policy-dir") {
      paths.policyDir = args[i + 1];
    } else {
      usage();
    }
  }
  if (i >= args.size()) usage();

  auto vpn = qm::VpnService::createForTesting(paths);
  auto subscription = vpn->statusStream().subscribe([](const qm::TunnelStatus& status) {
    const std::string s = qm::statusText(status);
    std::printf("status: %s\n", s.c_str());
    std::fflush(stdout);
  });

  for (; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    if (cmd == "connect") {
      if (i + 2 >= args.size()) usage();
      std::string config = readAll(args[i + 1]);
      std::vector<std::string> bypass = lines(readAll(args[i + 2]));
      i += 2;
      runToEnd(vpn->connect(std::move(config), std::move(bypass)));
    } else if (cmd == "start-connect") {
      if (i + 2 >= args.size()) usage();
      std::string config = readAll(args[i + 1]);
      std::vector<std::string> bypass = lines(readAll(args[i + 2]));
      i += 2;
      qm::spawn(vpn->connect(std::move(config), std::move(bypass)));
    } else if (cmd == "connect-answered") {
      if (i + 2 >= args.size()) usage();
      std::string config = readAll(args[i + 1]);
      std::vector<std::string> bypass = lines(readAll(args[i + 2]));
      i += 2;
      const gint64 start = g_get_monotonic_time();
      runToEnd(vpn->connect(std::move(config), std::move(bypass)));
      while (vpn->state() == qm::VpnState::connected && vpn->answers() != true &&
             g_get_monotonic_time() - start < 30 * G_USEC_PER_SEC)
        g_main_context_iteration(nullptr, TRUE);
      if (vpn->answers() == true)
        std::printf("answered after %lld ms\n", static_cast<long long>((g_get_monotonic_time() - start) / 1000));
      else
        std::printf("never answered\n");
    } else if (cmd == "disconnect") {
      runToEnd(vpn->disconnect());
    } else if (cmd == "check") {
      runToEnd(vpn->checkInitialStatus());
    } else if (cmd == "killswitch") {
      if (i + 1 >= args.size() || (args[i + 1] != "on" && args[i + 1] != "off")) usage();
      runToEnd(vpn->setKillSwitch(args[++i] == "on"));
    } else if (cmd == "pause") {
      pauseForALine();
    } else if (cmd == "kill-switch-on") {
      runToEnd(vpn->setKillSwitch(true));
    } else {
      usage();
    }
  }
  std::printf("final: %s\n", qm::statusText(vpn->status()).c_str());
  return 0;
}
