// The bypass routes following the machine's way out while the tunnel is up: real uplinks (veth
// pairs) in the fixture's network namespace, real `ip route` changes, the real `ip` answering
// the service's probe, and the recording tunnel helper. Every wait is for a reported call or
// state; "nothing happened" is shown by a later change whose move must be the next one seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/async/spawn.h"
#include "tests/support/vpn_service_fixture.h"

namespace qm {
namespace {

using test::Calls;

const char* kConfig = "[Interface]\nPrivateKey = YQ==\n\n[Peer]\nPublicKey = Yg==\nAllowedIPs = 0.0.0.0/0\n";
const std::vector<std::string> kBypass = {"198.51.100.0/24", "203.0.113.7"};

const std::vector<std::string> kViaA = {"tunnel_helper", "reroute", "10.1.0.1", "qm_a0"};
const std::vector<std::string> kViaB = {"tunnel_helper", "reroute", "10.2.0.1", "qm_b0"};
const std::vector<std::string> kViaC = {"tunnel_helper", "reroute", "10.3.0.1", "qm_c0"};

class VpnRerouteTest : public test::VpnServiceFixture {
 protected:
  void SetUp() override {
    VpnServiceFixture::SetUp();
    if (IsSkipped()) return;
    // Three uplinks; the default route goes through A.
    batch("link set lo up\n"
          "link add qm_a0 type veth peer name qm_a1\n"
          "link add qm_b0 type veth peer name qm_b1\n"
          "link add qm_c0 type veth peer name qm_c1\n"
          "link set qm_a0 up\nlink set qm_a1 up\nlink set qm_b0 up\nlink set qm_b1 up\n"
          "link set qm_c0 up\nlink set qm_c1 up\n"
          "address add 10.1.0.2/24 dev qm_a0\n"
          "address add 10.2.0.2/24 dev qm_b0\n"
          "address add 10.3.0.2/24 dev qm_c0\n"
          "route add default via 10.1.0.1 dev qm_a0 metric 100\n");
    // The service's probe is answered by the kernel of this namespace; each answer is counted
    // once given, so that a later change cannot have slipped into it.
    fakes.script("ip", "\"$QM_REAL_IP\" \"$@\"; rc=$?; echo >>\"$QM_FAKE_DIR/answered\"; exit $rc");
  }

  // All lines in one `ip` process: they reach the kernel within a moment of each other.
  static void batch(const std::string& lines) {
    FILE* ip = popen("\"$QM_REAL_IP\" -batch -", "w");
    ASSERT_NE(ip, nullptr);
    fputs(lines.c_str(), ip);
    ASSERT_EQ(pclose(ip), 0) << lines;
  }

  bool connectUp() {
    if (!connect(kConfig, kBypass)) return false;
    published();
    statuses.clear();
    return vpn->status() == TunnelStatus{VpnState::connected, ""};
  }

  Calls reroutes() {
    Calls out;
    for (const auto& c : fakes.callsOf("tunnel_helper"))
      if (c.size() > 1 && c[1] == "reroute") out.push_back(c);
    return out;
  }
  size_t probes() { return fakes.callsOf("ip").size(); }
  // Until `n` probes have read the kernel's routes.
  bool waitForAnswers(size_t n) {
    return waitUntilInDir(fakes.dir(), [&] {
      const std::string answered = test::readFile(fakes.dir() + "/answered");
      return static_cast<size_t>(std::count(answered.begin(), answered.end(), '\n')) >= n;
    });
  }

  // A change to C that must be the next move seen: whatever came before has been dealt with.
  bool changeToCAndWaitForItsMove() {
    batch("route replace default via 10.3.0.1 dev qm_c0 metric 1\n");
    return waitUntil([&] { return !reroutes().empty() && reroutes().back() == kViaC; });
  }
};

struct Change {
  const char* name;
  std::string lines;  // one burst
  Calls moves;        // the helper's calls it leads to
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class VpnRerouteChangeTest : public VpnRerouteTest, public ::testing::WithParamInterface<Change> {};

TEST_P(VpnRerouteChangeTest, MovesTheRoutesOnlyWhenTheWayOutIsAnotherOrTheyWereLost) {
  const Change& c = GetParam();
  ASSERT_TRUE(connectUp());
  ASSERT_EQ(probes(), 1u);
  EXPECT_EQ(fakes.callsOf("ip")[0], (std::vector<std::string>{"ip", "route", "show", "default"}));

  batch(c.lines);
  // The burst is looked at once, then its move (if any) is made before the next change's.
  ASSERT_TRUE(waitForAnswers(2));
  ASSERT_TRUE(changeToCAndWaitForItsMove());
  Calls expected = c.moves;
  expected.push_back(kViaC);
  EXPECT_EQ(reroutes(), expected);
  EXPECT_EQ(probes(), 3u);
  for (const auto& call : fakes.callsOf("pkexec")) {
    if (call.size() > 2 && call[2] == "reroute") {
      EXPECT_EQ(call[1], helper());
    }
  }
  // Nothing new for the screens while it works.
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, ""}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VpnRerouteChangeTest,
    ::testing::Values(
        Change{"ABurstEndingOnAnotherGateway",
               "route replace default via 10.2.0.1 dev qm_b0 metric 1\n"
               "route replace default via 10.1.0.1 dev qm_a0 metric 1\n"
               "route replace default via 10.2.0.1 dev qm_b0 metric 1\n",
               {kViaB}},
        Change{"TheSameRouteDeletedAndAddedAgain",
               "route del default via 10.1.0.1 dev qm_a0 metric 100\n"
               "route add default via 10.1.0.1 dev qm_a0 metric 100\n",
               {}},
        Change{"TheDeviceDownAndUpAndTheSameRouteAgain",
               "link set qm_a0 down\nlink set qm_a0 up\nroute add default via 10.1.0.1 dev qm_a0 metric 100\n",
               {kViaA}},
        Change{"TheDevicesAddressGoneAndBackAndTheSameRouteAgain",
               "address del 10.1.0.2/24 dev qm_a0\naddress add 10.1.0.2/24 dev qm_a0\n"
               "route add default via 10.1.0.1 dev qm_a0 metric 100\n",
               {kViaA}},
        Change{"AnotherDeviceDownAndUp", "link set qm_b0 down\nlink set qm_b0 up\n", {}},
        Change{"TheDefaultRouteGone", "route del default via 10.1.0.1 dev qm_a0 metric 100\n", {}},
        Change{"ADefaultRouteThroughTheTunnelAheadOfTheWayOut",
               "link set quenmarrow_vpn up\nroute add default via 10.8.0.1 dev quenmarrow_vpn onlink metric 50\n"
               "route del default via 10.1.0.1 dev qm_a0 metric 100\n"
               "route add default via 10.1.0.1 dev qm_a0 metric 100\n",
               {}}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// Routes gone with their device come back when the route does, in a later burst.
TEST_F(VpnRerouteTest, RoutesLostWithTheDeviceComeBackWithTheRoute) {
  ASSERT_TRUE(connectUp());
  batch("link set qm_a0 down\n");
  ASSERT_TRUE(waitForAnswers(2));
  batch("link set qm_a0 up\nroute add default via 10.1.0.1 dev qm_a0 metric 100\n");
  ASSERT_TRUE(waitForCall("tunnel_helper", "qm_a0"));  // its last word: the call is recorded in full
  EXPECT_EQ(reroutes(), Calls{kViaA});
}

TEST_F(VpnRerouteTest, NothingMovesWhileDisconnected) {
  ASSERT_TRUE(connectUp());
  // A change and at once a disconnect: its move, pending or not, never comes.
  batch("route replace default via 10.2.0.1 dev qm_b0 metric 1\n");
  ASSERT_TRUE(run(vpn->disconnect()));
  batch("route del default via 10.2.0.1 dev qm_b0 metric 1\n");
  ASSERT_TRUE(connectUp());
  ASSERT_TRUE(changeToCAndWaitForItsMove());
  EXPECT_EQ(reroutes(), Calls{kViaC});
  // The two connects' probes and the last change's.
  EXPECT_EQ(probes(), 3u);
}

TEST_F(VpnRerouteTest, AFailedMoveIsTheErrorOfAConnectedTunnelAndTheNextChangeTriesAgain) {
  ASSERT_TRUE(connectUp());
  const std::string why = "tunnel_helper: 2 of 2 bypass routes could not be added via 10.2.0.1 dev qm_b0: "
                          "Error: Nexthop has invalid gateway.";
  helperScript(std::string(test::kFakeHelper) + "[ \"$1\" = reroute ] && { echo '" + why + "' >&2; exit 1; }\n");
  batch("route replace default via 10.2.0.1 dev qm_b0 metric 1\n");
  ASSERT_TRUE(waitUntil([&] { return !vpn->status().error.empty(); }));
  // The helper's own line, without its name.
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, why.substr(std::string("tunnel_helper: ").size())}));
  EXPECT_EQ(published(), std::vector<std::string>{"connected"});

  // The same way out again: half-moved routes are moved again, and the error goes.
  helperScript(test::kFakeHelper);
  batch("route del default via 10.2.0.1 dev qm_b0 metric 1\nroute add default via 10.2.0.1 dev qm_b0 metric 1\n");
  ASSERT_TRUE(waitUntil([&] { return vpn->status().error.empty(); }));
  EXPECT_EQ(reroutes(), (Calls{kViaB, kViaB}));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, ""}));

  // A disconnect that fails keeps its own reason; a move that goes through does not clear it.
  fakes.script("pkexec", "[ \"$2\" = down ] && { echo 'Request dismissed' >&2; exit 126; }; exec \"$@\"");
  EXPECT_TRUE(runExpectingFailure(vpn->disconnect()));
  fakes.script("pkexec", "exec \"$@\"");
  ASSERT_TRUE(changeToCAndWaitForItsMove());
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, "Request dismissed"}));
}

TEST_F(VpnRerouteTest, ADisconnectDuringAMoveWins) {
  ASSERT_TRUE(connectUp());
  hold("reroute");
  batch("route replace default via 10.2.0.1 dev qm_b0 metric 1\n");
  ASSERT_TRUE(waitForCall("tunnel_helper", "reroute"));
  bool ended = false;
  spawn([](VpnService& v, bool* done) -> Task<void> {
    co_await v.disconnect();
    *done = true;
  }(*vpn, &ended));
  release("reroute");
  ASSERT_TRUE(waitUntil([&] { return ended; }));
  EXPECT_EQ(privilegedCalls(), (std::vector<std::string>{"up", "reroute", "down"}));
  EXPECT_EQ(published(), std::vector<std::string>{"disconnected"});
  EXPECT_FALSE(interfaceExists("quenmarrow_vpn"));
}

// A tunnel brought up by an earlier run of the client: its own PreDown script says where the
// routes went, and a network that changed while no client followed it is caught up with at once.
TEST_F(VpnRerouteTest, ATunnelOfAnEarlierRunIsFollowedFromItsScript) {
  test::writeFile(paths.preDownScript,
                  "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nroute del 198.51.100.0/24 via 10.2.0.1 dev qm_b0\n"
                  "BATCH\nexit 0\n");
  interfaceUp("quenmarrow_vpn");
  ASSERT_TRUE(waitUntil([&] { return vpn->state() == VpnState::connected; }));
  ASSERT_TRUE(waitForCall("tunnel_helper", "qm_a0"));
  EXPECT_EQ(reroutes(), Calls{kViaA});
  ASSERT_TRUE(changeToCAndWaitForItsMove());
  EXPECT_EQ(reroutes(), (Calls{kViaA, kViaC}));
  EXPECT_EQ(published(), std::vector<std::string>{"connected"});
}

// Lost with the kill switch on, the machine changes its way out: root's block follows at once
// (the same reroute a tunnel that is up makes, no prompt), and the tunnel that comes back goes
// up with route scripts for the new way, not the one it first went up with.
TEST_F(VpnRerouteTest, ALostTunnelsBlockFollowsTheNewWayOutAndTheTunnelComesBackThroughIt) {
  // What the helper's up found in the scripts, each up's copy after the last.
  helperScript("if [ \"$1\" = up ]; then cat '" + paths.postUpScript + "' '" + paths.preDownScript +
               "' >>\"$QM_FAKE_DIR/scripts_at_up\"; fi\n" + test::kFakeHelper);
  ASSERT_TRUE(run(vpn->setKillSwitch(true)));
  ASSERT_TRUE(connectUp());
  fakes.clearCalls();
  std::remove((fakes.dir() + "/scripts_at_up").c_str());

  interfaceGone("quenmarrow_vpn");
  ASSERT_TRUE(waitUntil([&] { return vpn->status().lost; }, 2000));
  ASSERT_TRUE(waitUntil([&] { return clock->waiting() == std::vector<unsigned>{1000}; }));
  batch("route del default via 10.1.0.1 dev qm_a0\nroute add default via 10.2.0.1 dev qm_b0 metric 100\n");
  ASSERT_TRUE(waitUntil([&] { return !reroutes().empty(); }, 5000));
  EXPECT_TRUE(vpn->status().lost);
  EXPECT_FALSE(interfaceExists("quenmarrow_vpn"));

  ASSERT_TRUE(passWait(1000));
  ASSERT_TRUE(waitUntil([&] { return vpn->state() == VpnState::connected; }, 5000));
  EXPECT_EQ(fakes.callsOf("tunnel_helper"),
            (Calls{kViaB, {"tunnel_helper", "up", paths.configFile, "block"}}));
  // The scripts a connect through B would have written: each range as the bypass list gave it
  // (a single address stays without a length), only the way out is new.
  auto scriptThroughB = [](const char* verb) {
    return std::string("#!/bin/bash\nip -4 -force -batch - <<'BATCH'\n") + "route " + verb +
           " 198.51.100.0/24 via 10.2.0.1 dev qm_b0\nroute " + verb + " 203.0.113.7 via 10.2.0.1 dev qm_b0\nBATCH\nexit 0\n";
  };
  EXPECT_EQ(test::readFile(fakes.dir() + "/scripts_at_up"), scriptThroughB("add") + scriptThroughB("del"));

  // Back up, it follows the way out as any tunnel does: the way it came back through is no move.
  EXPECT_TRUE(changeToCAndWaitForItsMove());
  EXPECT_EQ(reroutes(), (Calls{kViaB, kViaC}));
}

}  // namespace
}  // namespace qm
