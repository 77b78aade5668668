// A VpnService whose files live in a scratch directory, with recording stand-ins for
// pkexec, ip, chmod and the tunnel helper.
//
// The fake `ip` answers `ip route show default` with the text given to routes() and
// `ip link show NAME` with success exactly while the marker $QM_FAKE_DIR/link.NAME exists.
// The fake tunnel helper creates that marker on "up" (and keeps a copy of the configuration
// it was given) and removes it on "down", so the service sees a tunnel come and go.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/services/vpn_service.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/vpn_service_access.h"

namespace qm::test {

using Calls = std::vector<std::vector<std::string>>;

inline constexpr const char* kFakeIp = R"SH(
case "$1 $2" in
  "route show") cat "$QM_FAKE_DIR/routes.txt" 2>/dev/null ;;
  "link show")
    if [ -e "$QM_FAKE_DIR/link.$3" ]; then
      echo "7: $3: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN"
    else
      echo "Device \"$3\" does not exist." >&2
      return 1
    fi ;;
esac
)SH";

inline constexpr const char* kFakeHelper = R"SH(
case "$1" in
  up) cp "$2" "$QM_FAKE_DIR/seen.conf" && touch "$QM_FAKE_DIR/link.$(basename "$2" .conf)" ;;
  down) rm -f "$QM_FAKE_DIR/link.$(basename "$2" .conf)" ;;
esac
)SH";

class VpnServiceFixture : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    for (auto d : {"helpers", "actions", "copy", "etc"}) std::filesystem::create_directories(tmp / d);
    paths.configFile = tmp / "conf/quenmarrow_vpn.conf";
    paths.postUpScript = tmp / "vpn_postup.sh";
    paths.preDownScript = tmp / "vpn_predown.sh";
    paths.systemConfigDir = tmp / "etc/";
    paths.policyDir = tmp / "actions/";
    paths.policyCopyDir = tmp / "copy";
    paths.helpersDir = tmp / "helpers";
    std::filesystem::create_symlink(std::string(QM_FAKES_DIR) + "/fake.sh", helper());
    // Most tests are about the tunnel, not the policy: it is already installed.
    writeFile(policyPath(), "installed earlier\n");
    fakes.script("ip", kFakeIp);
    fakes.script("tunnel_helper", kFakeHelper);
    routes("default via 192.0.2.1 dev eth0 proto dhcp metric 100\n");
    vpn = VpnService::createForTesting(paths);
    subscription = vpn->statusStream().subscribe([this](const std::string& s) { statuses.push_back(s); });
  }

  void TearDown() override {
    vpn.reset();
    LoopTest::TearDown();
  }

  void routes(const std::string& text) { writeFile(fakes.dir() + "/routes.txt", text); }
  void interfaceUp(const std::string& name) { writeFile(fakes.dir() + "/link." + name, ""); }
  void interfaceGone(const std::string& name) { std::filesystem::remove(fakes.dir() + "/link." + name); }
  bool interfaceExists(const std::string& name) { return std::filesystem::exists(fakes.dir() + "/link." + name); }
  std::string seenConfig() { return readFile(fakes.dir() + "/seen.conf"); }

  std::string helper() const { return paths.helpersDir + "/tunnel_helper"; }
  std::string policyPath() const { return paths.policyDir + VpnService::policyFileName(); }
  std::string policyCopy() const { return paths.policyCopyDir + "/" + VpnService::policyFileName(); }
  std::string confDir() const { return tmp / "conf"; }

  // Every status delivered so far (lets the loop deliver what is queued first).
  std::vector<std::string> published() {
    while (g_main_context_iteration(ctx_, FALSE)) {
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
    if (bypassGiven) {
      c.push_back({"ip", "route", "show", "default"});
      c.push_back({"ip", "route", "show", "default"});
    }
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

  TempDir tmp;
  FakePrograms fakes{{"pkexec", "ip", "chmod"}};
  VpnService::Paths paths;
  std::shared_ptr<VpnService> vpn;
  Broadcast<std::string>::Subscription subscription;
  std::vector<std::string> statuses;
};

}  // namespace qm::test
