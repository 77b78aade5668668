// A VpnService whose files live in a scratch directory, with recording stand-ins for
// pkexec, ip, chmod and the tunnel helper, in a network namespace of the test's own.
//
// The fake `ip` answers `ip route show default` with the text given to routes(). The fake
// tunnel helper creates a real interface (a tun device, in the private namespace) on "up"
// and keeps a copy of the configuration it was given, and deletes the interface on "down":
// the service learns of both from the kernel, as it does on a real machine; "reroute" only
// records its call. A helper verb can be held at a gate until the test releases it
// (hold/release).
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/services/vpn_service.h"
#include "platform/async/clock.h"
#include "platform/async/completion.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/vpn_service_access.h"

namespace qm::test {

using Calls = std::vector<std::vector<std::string>>;

inline constexpr const char* kFakeIp = R"SH(
case "$1 $2" in
  "route show") cat "$QM_FAKE_DIR/routes.txt" 2>/dev/null ;;
esac
)SH";

// `gate VERB` waits while the test holds VERB; `$QM_REAL_IP` is the machine's own ip. The
// gate is opened for reading and writing, which never blocks, and a held helper gives up
// after a minute, so none outlives a test that ended without releasing it.
inline constexpr const char* kGate = R"SH(
gate() {
  if [ -p "$QM_FAKE_DIR/gate.$1" ]; then
    exec 3<>"$QM_FAKE_DIR/gate.$1"
    read -r -t 60 _ <&3
    exec 3<&-
  fi
}
)SH";

// Root's guard mark as the real helper leaves it: "block" while the kill switch's table is in.
inline constexpr const char* kFakeHelper = R"SH(
name=$(basename "$2" .conf)
case "$1" in
  up) gate up; cp "$2" "$QM_FAKE_DIR/seen.conf" && "$QM_REAL_IP" tuntap add dev "$name" mode tun &&
      if [ "$3" = block ]; then echo block >"$QM_GUARD_MARK"; fi ;;
  down) gate down; "$QM_REAL_IP" link del "$name" 2>/dev/null; rm -f "$QM_STATE_DIR/resolv.conf.ours" "$QM_GUARD_MARK" ;;
  reroute) gate reroute ;;
  dns) gate dns ;;
  block) echo block >"$QM_GUARD_MARK" ;;
  unblock) rm -f "$QM_GUARD_MARK" ;;
esac
)SH";

// Time that passes only when the test says so: the service's waits between a lost tunnel's
// tries end at pass().
class ManualClock final : public Clock {
 public:
  Task<void> sleep(unsigned ms) override {
    Completion<bool> done;
    _waits.push_back({ms, done});
    co_await done;
  }
  // The lengths of the waits under way.
  std::vector<unsigned> waiting() const {
    std::vector<unsigned> out;
    for (const Wait& w : _waits)
      if (!w.done.isSet()) out.push_back(w.ms);
    return out;
  }
  // Every wait under way ends.
  void pass() {
    for (Wait& w : std::exchange(_waits, {})) w.done.set(true);
  }

 private:
  struct Wait {
    unsigned ms;
    Completion<bool> done;
  };
  std::vector<Wait> _waits;
};

class VpnServiceFixture : public LoopTest {
 protected:
  // The tunnel's interface is real: it lives in a network namespace of this test process,
  // entered before any member of a derived fixture starts a process (the local control
  // server then shares the namespace and its loopback).
  VpnServiceFixture() : _privateNetwork(enterPrivateNetwork()) {}

  void SetUp() override {
    LoopTest::SetUp();
    if (!_privateNetwork) GTEST_SKIP() << "needs root for a private network namespace";
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (access(candidate, X_OK) == 0) {
        setenv("QM_REAL_IP", candidate, 1);
        break;
      }
    for (auto d : {"helpers", "actions", "copy", "etc"}) std::filesystem::create_directories(tmp / d);
    paths.configFile = tmp / "conf/quenmarrow_vpn.conf";
    paths.postUpScript = tmp / "vpn_postup.sh";
    paths.preDownScript = tmp / "vpn_predown.sh";
    paths.systemConfigDir = tmp / "etc/";
    paths.policyDir = tmp / "actions/";
    paths.policyCopyDir = tmp / "copy";
    paths.helpersDir = tmp / "helpers";
    paths.resolvConf = tmp / "etc/resolv.conf";
    paths.stateDir = tmp / "state";
    paths.guardMarker = tmp / "guard";
    paths.netClassDir = tmp / "net";
    paths.bootUnitFile = tmp / "etc/quenmarrow-vpn-boot.service";
    writeFile(paths.resolvConf, "nameserver 192.168.1.1\n");
    std::filesystem::create_symlink(std::string(QM_FAKES_DIR) + "/fake.sh", helper());
    // Most tests are about the tunnel, not the policy: it is already installed.
    writeFile(policyPath(), "installed earlier\n");
    setenv("QM_STATE_DIR", paths.stateDir.c_str(), 1);
    setenv("QM_GUARD_MARK", paths.guardMarker.c_str(), 1);
    fakes.script("ip", kFakeIp);
    helperScript(kFakeHelper);
    routes("default via 192.0.2.1 dev eth0 proto dhcp metric 100\n");
    makeService(kQuietAnswers);
    // Each call a fake records wakes the loop, so a test can wait for one.
    writeFile(fakes.dir() + "/calls.log", "");
    GFile* log = g_file_new_for_path((fakes.dir() + "/calls.log").c_str());
    callsMonitor = g_file_monitor_file(log, G_FILE_MONITOR_NONE, nullptr, nullptr);
    g_object_unref(log);
    g_signal_connect(callsMonitor, "changed", G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent) {}),
                     nullptr);
  }

  // A service of its own, the one before it gone. Whether the tunnel answers is decided only
  // by the tests that ask (kQuietAnswers waits an hour before it would say "silent"): the fake
  // tunnel never receives anything.
  static constexpr AnswerCheck::Timing kQuietAnswers{3600 * 1000, 3600 * 1000, 1000};
  void makeService(AnswerCheck::Timing answers) {
    subscription.cancel();
    vpn = VpnService::createForTesting(paths, answers, clock);
    subscription =
        vpn->statusStream().subscribe([this](const TunnelStatus& s) { statuses.push_back(statusText(s)); });
  }
  // Once the service waits `ms` before its next try, that time passes.
  bool passWait(unsigned ms) {
    if (!waitUntil([&] {
          const std::vector<unsigned> w = clock->waiting();
          return std::find(w.begin(), w.end(), ms) != w.end();
        }))
      return false;
    clock->pass();
    return true;
  }
  // The tunnel's receive counter, as the kernel would show it.
  void receiveCounter(unsigned long long bytes) {
    std::filesystem::create_directories(tmp / "net/quenmarrow_vpn/statistics");
    writeFile(tmp / "net/quenmarrow_vpn/statistics/rx_bytes", std::to_string(bytes) + "\n");
  }

  // The tunnel helper's behaviour, with `gate VERB` available.
  void helperScript(const std::string& bash) { fakes.script("tunnel_helper", std::string(kGate) + bash); }
  // The helper's VERB waits at its gate from now on, until release(VERB).
  void hold(const std::string& verb) { ASSERT_EQ(mkfifo((fakes.dir() + "/gate." + verb).c_str(), 0600), 0); }
  // Lets one waiting (or the next) VERB through.
  void release(const std::string& verb) {
    int fd = ::open((fakes.dir() + "/gate." + verb).c_str(), O_WRONLY | O_CLOEXEC);  // waits for the helper
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  // Lets a helper through that waits at VERB's gate now, if any.
  void releaseIfWaiting(const std::string& verb) {
    int fd = ::open((fakes.dir() + "/gate." + verb).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
  }
  // Runs the loop until the fake `name` was called with `arg` among its arguments `count` times.
  bool waitForCall(const std::string& name, const std::string& arg, size_t count = 1) {
    return waitUntil([&] {
      size_t n = 0;
      for (const auto& c : fakes.callsOf(name))
        if (std::find(c.begin(), c.end(), arg) != c.end()) ++n;
      return n >= count;
    });
  }
  // The privileged calls so far: the helper's verb of each pkexec call.
  std::vector<std::string> privilegedCalls() {
    std::vector<std::string> verbs;
    for (const auto& c : fakes.callsOf("pkexec"))
      if (c.size() > 2 && c[1] == helper()) verbs.push_back(c[2]);
    return verbs;
  }

  void TearDown() override {
    for (const char* verb : {"up", "down", "reroute", "dns"}) releaseIfWaiting(verb);
    vpn.reset();
    if (callsMonitor) g_object_unref(callsMonitor);
    LoopTest::TearDown();
  }

  void routes(const std::string& text) { writeFile(fakes.dir() + "/routes.txt", text); }
  // A tunnel brought up or taken down outside the client (a terminal, the boot unit, a crash).
  void interfaceUp(const std::string& name) {
    ASSERT_EQ(std::system(("\"$QM_REAL_IP\" tuntap add dev " + name + " mode tun").c_str()), 0);
  }
  void interfaceGone(const std::string& name) {
    ASSERT_EQ(std::system(("\"$QM_REAL_IP\" link del " + name).c_str()), 0);
  }
  static bool interfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }
  std::string seenConfig() { return readFile(fakes.dir() + "/seen.conf"); }

  std::string helper() const { return paths.helpersDir + "/tunnel_helper"; }
  std::string policyPath() const { return paths.policyDir + VpnService::policyFileName(); }
  std::string policyCopy() const { return paths.policyCopyDir + "/" + VpnService::policyFileName(); }
  std::string confDir() const { return tmp / "conf"; }

  // What root leaves while a tunnel of its is up: its record of the resolver it changed.
  void leaveRootsRecord() {
    std::filesystem::create_directories(paths.stateDir);
    writeFile(paths.stateDir + "/resolv.conf.ours", "nameserver 10.99.0.1\n");
  }

  // Every status delivered so far (lets the loop deliver what is queued first).
  std::vector<std::string> published() {
    while (g_main_context_iteration(_ctx, FALSE)) {
    }
    return statuses;
  }

  bool connect(const std::string& config, std::vector<std::string> bypass) {
    return run(vpn->connect(config, std::move(bypass)));
  }

  const std::optional<std::string>& interfaceName() { return VpnServiceTestAccess::interfaceName(*vpn); }
  const std::optional<std::string>& configPath() { return VpnServiceTestAccess::configPath(*vpn); }

  // The calls a successful bring-up makes after the policy step, for `bypass` given or not.
  Calls upCalls(bool bypassGiven) const {
    Calls c;
    if (bypassGiven) c.push_back({"ip", "route", "show", "default"});
    c.push_back({"chmod", "+x", paths.postUpScript, paths.preDownScript});
    c.push_back({"chmod", "700", confDir()});
    c.push_back({"chmod", "600", paths.configFile});
    c.push_back({"pkexec", helper(), "up", paths.configFile});
    c.push_back({"tunnel_helper", "up", paths.configFile});
    return c;
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  static bool enterPrivateNetwork() {
    if (getuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags |= IFF_UP;
    up = up && ioctl(sock, SIOCSIFFLAGS, &loopback) == 0;
    if (sock >= 0) close(sock);
    return up;
  }

  bool _privateNetwork;
  TempDir tmp;
  FakePrograms fakes{{"pkexec", "ip", "chmod"}};
  VpnService::Paths paths;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<VpnService> vpn;
  Broadcast<TunnelStatus>::Subscription subscription;
  std::vector<std::string> statuses;
  GFileMonitor* callsMonitor = nullptr;
};

}  // namespace qm::test
