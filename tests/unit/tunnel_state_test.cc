// The tunnel's owner under every interleaving of the user's commands and the machine's own
// changes, against a tunnel helper the test holds at its gates: which privileged calls run, in
// which order, and what the listeners are told.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/async/spawn.h"
#include "tests/support/vpn_service_fixture.h"

namespace qm {
namespace {

using Texts = std::vector<std::string>;
const char* kConfigA = "[Interface]\nPrivateKey = YQ==\n";
const char* kConfigB = "[Interface]\nPrivateKey = Yg==\n";

class TunnelStateTest : public test::VpnServiceFixture {
 public:
  // The table's steps drive the fixture from outside.
  using test::VpnServiceFixture::fakes;
  using test::VpnServiceFixture::helperScript;
  using test::VpnServiceFixture::hold;
  using test::VpnServiceFixture::release;
  using test::VpnServiceFixture::waitForCall;

  // Starts a command without waiting for it; `done` counts its end.
  void start(std::function<Task<void>()> command) {
    spawn([](std::function<Task<void>()> c, int* done) -> Task<void> {
      try {
        co_await c();
      } catch (...) {
      }
      ++*done;
    }(std::move(command), &ended));
    ++started;
  }
  void connect(const char* config) {
    start([this, config] { return vpn->connect(config, {}); });
  }
  void disconnect() {
    start([this] { return vpn->disconnect(); });
  }
  bool allEnded() { return waitUntil([&] { return ended == started; }); }
  bool upFirst() {
    if (!test::VpnServiceFixture::connect(kConfigA, {})) return false;
    published();
    statuses.clear();
    return statusText(vpn->status()) == "connected";
  }
  int started = 0;
  int ended = 0;
};

struct Interleaving {
  const char* name;
  bool upFirst;                                  // a tunnel of ours is up before the steps
  std::function<void(TunnelStateTest&)> steps;  // ends with every command under way
  Texts privileged;                              // the helper's verbs, in order
  Texts published;                               // what listeners were told, in order
  bool tunnelAfter;
};

class TunnelInterleavingTest : public TunnelStateTest, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(TunnelInterleavingTest, RunsOnePrivilegedCallAtATimeAndTheLastWishWins) {
  const Interleaving& c = GetParam();
  if (c.upFirst) {
    ASSERT_TRUE(upFirst());
  }
  fakes.clearCalls();
  c.steps(*this);
  ASSERT_TRUE(allEnded());
  EXPECT_EQ(privilegedCalls(), c.privileged);
  EXPECT_EQ(published(), c.published);
  EXPECT_EQ(interfaceExists("quenmarrow_vpn"), c.tunnelAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelInterleavingTest,
    ::testing::Values(
        Interleaving{"DisconnectBeforeTheUpStarts", false,
                     [](TunnelStateTest& t) {
                       t.connect(kConfigA);  // runs up to its first wait: the up has not started
                       t.disconnect();
                     },
                     {}, {"connecting", "disconnected"}, false},
        Interleaving{"DisconnectWhileTheUpRuns", false,
                     [](TunnelStateTest& t) {
                       t.hold("up");
                       t.connect(kConfigA);
                       ASSERT_TRUE(t.waitForCall("tunnel_helper", "up"));
                       t.disconnect();
                       t.release("up");
                     },
                     {"up", "down"}, {"connecting", "disconnected"}, false},
        Interleaving{"DisconnectAfterTheUp", true, [](TunnelStateTest& t) { t.disconnect(); }, {"down"},
                     {"disconnected"}, false},
        Interleaving{"ConnectWhileTheDownRuns", true,
                     [](TunnelStateTest& t) {
                       t.hold("down");
                       t.disconnect();
                       ASSERT_TRUE(t.waitForCall("tunnel_helper", "down"));
                       t.connect(kConfigB);
                       t.release("down");
                     },
                     {"down", "up"}, {"connecting", "connected"}, true},
        Interleaving{"ThreeQuickPressesEndWithTheLast", false,
                     [](TunnelStateTest& t) {
                       t.connect(kConfigA);
                       t.disconnect();
                       t.connect(kConfigB);
                     },
                     {"up"}, {"connecting", "connected"}, true},
        Interleaving{"AnUpFailingAfterADisconnectWasQueued", false,
                     [](TunnelStateTest& t) {
                       t.helperScript("case \"$1\" in up) gate up; echo 'handshake failed' >&2; exit 1 ;; esac");
                       t.hold("up");
                       t.connect(kConfigA);
                       ASSERT_TRUE(t.waitForCall("tunnel_helper", "up"));
                       t.disconnect();
                       t.release("up");
                     },
                     {"up"}, {"connecting", "disconnected"}, false},
        Interleaving{"ADownRefusedWithDismissal", true,
                     [](TunnelStateTest& t) {
                       t.fakes.script("pkexec", "[ \"$2\" = down ] && { echo 'Request dismissed' >&2; exit 126; }; exec \"$@\"");
                       t.disconnect();
                     },
                     {"down"}, {"connected"}, true},
        Interleaving{"ADownNotAuthorised", true,
                     [](TunnelStateTest& t) {
                       t.fakes.script("pkexec", "[ \"$2\" = down ] && { echo 'Not authorized' >&2; exit 127; }; exec \"$@\"");
                       t.disconnect();
                     },
                     {"down"}, {"connected"}, true}),
    [](const ::testing::TestParamInfo<Interleaving>& info) { return std::string(info.param.name); });

// A refused down leaves the tunnel up, says why, and fails the disconnect, so nobody tells the
// control server that the tunnel is gone.
TEST_F(TunnelStateTest, ARefusedDownFailsTheDisconnectAndCarriesTheReason) {
  ASSERT_TRUE(upFirst());
  fakes.script("pkexec", "[ \"$2\" = down ] && { echo 'Request dismissed' >&2; exit 126; }; exec \"$@\"");
  EXPECT_TRUE(runExpectingFailure(vpn->disconnect()));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, "Request dismissed"}));
  // The next disconnect that goes through clears it.
  fakes.script("pkexec", "exec \"$@\"");
  EXPECT_TRUE(run(vpn->disconnect()));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::disconnected, ""}));
}

// A tunnel changed outside the client: the kernel's word is the state.
TEST_F(TunnelStateTest, FollowsATunnelBroughtUpAndTakenDownOutside) {
  interfaceUp("quenmarrow_vpn");
  ASSERT_TRUE(waitUntil([&] { return vpn->state() == VpnState::connected; }, 2000));
  interfaceGone("quenmarrow_vpn");
  ASSERT_TRUE(waitUntil([&] { return vpn->state() == VpnState::disconnected; }, 2000));
  EXPECT_EQ(published(), (Texts{"connected", "disconnected"}));
  EXPECT_TRUE(privilegedCalls().empty());

  // One it adopted is its own to take down.
  interfaceUp("quenmarrow_vpn");
  ASSERT_TRUE(waitUntil([&] { return vpn->state() == VpnState::connected; }, 2000));
  EXPECT_TRUE(run(vpn->disconnect()));
  EXPECT_EQ(privilegedCalls(), Texts{"down"});
  EXPECT_FALSE(interfaceExists("quenmarrow_vpn"));
}

// Someone rewrites /etc/resolv.conf while the tunnel is up (NetworkManager on a renewal): the
// helper is asked to put the tunnel's servers back, once per rewrite; the file as it was after
// that, or a write of the same bytes, asks nothing.
TEST_F(TunnelStateTest, ARewrittenResolverFileAsksTheHelperOncePerRewrite) {
  ASSERT_TRUE(upFirst());
  fakes.clearCalls();
  test::writeFile(paths.resolvConf, "nameserver 192.168.1.1\n");  // the bytes it saw after the up
  test::writeFile(paths.resolvConf, "# renewed\nnameserver 192.168.7.1\n");
  ASSERT_TRUE(waitForCall("tunnel_helper", "dns"));
  // The helper's (fake) answer leaves the file as it is: that is the file as seen now.
  ASSERT_TRUE(waitUntil([&] { return !VpnServiceTestAccess::driving(*vpn); }));
  test::writeFile(paths.resolvConf, "# renewed\nnameserver 192.168.7.1\n");
  test::writeFile(paths.resolvConf, "# renewed again\nnameserver 192.168.8.1\n");
  ASSERT_TRUE(waitForCall("tunnel_helper", "dns", 2));
  EXPECT_EQ(privilegedCalls(), (Texts{"dns", "dns"}));
  EXPECT_TRUE(published().empty());
  // No tunnel, no watch.
  EXPECT_TRUE(run(vpn->disconnect()));
  fakes.clearCalls();
  test::writeFile(paths.resolvConf, "nameserver 192.168.9.1\n");
  ASSERT_TRUE(test::VpnServiceFixture::connect(kConfigA, {}));
  EXPECT_EQ(privilegedCalls(), Texts{"up"});
}

// A tunnel that went without a down (a crash, `ip link del`) left root's record of the
// resolver, or a start finds one: the helper's down puts the machine back, once. Where root
// left nothing, nothing is asked.
TEST_F(TunnelStateTest, WhatATunnelThatNeverCameDownLeftIsPutBack) {
  ASSERT_TRUE(upFirst());
  leaveRootsRecord();
  fakes.clearCalls();
  interfaceGone("quenmarrow_vpn");
  ASSERT_TRUE(waitForCall("tunnel_helper", "down"));
  ASSERT_TRUE(waitUntil([&] { return !VpnServiceTestAccess::driving(*vpn); }));
  EXPECT_EQ(privilegedCalls(), Texts{"down"});
  EXPECT_EQ(published(), Texts{"disconnected"});

  // A new start of the client.
  leaveRootsRecord();
  fakes.clearCalls();
  ASSERT_TRUE(run(vpn->checkInitialStatus()));
  ASSERT_TRUE(waitUntil([&] { return !VpnServiceTestAccess::driving(*vpn); }));
  EXPECT_EQ(privilegedCalls(), Texts{"down"});
  fakes.clearCalls();
  ASSERT_TRUE(run(vpn->checkInitialStatus()));
  EXPECT_TRUE(privilegedCalls().empty());

  // A tunnel that is up owns the record: a start leaves it.
  interfaceUp("quenmarrow_vpn");
  leaveRootsRecord();
  ASSERT_TRUE(run(vpn->checkInitialStatus()));
  EXPECT_EQ(vpn->state(), VpnState::connected);
  EXPECT_TRUE(privilegedCalls().empty());
}

// A chore that throws (a resolver rewrite whose call fails in a way nobody foresaw) becomes the
// failure of its step, shown beside the tunnel; the driver goes on and the next presses run.
TEST_F(TunnelStateTest, AChoreThatThrowsIsItsStepsFailureAndTheNextPressesStillRun) {
  ASSERT_TRUE(upFirst());
  fakes.clearCalls();
  VpnServiceTestAccess::runPrograms(*vpn, [](std::vector<std::string> command) -> Task<ProcessResult> {
    if (command.size() > 2 && command[2] == "dns") throw 42;
    co_return co_await qm::run(std::move(command));
  });
  test::writeFile(paths.resolvConf, "# renewed\nnameserver 192.168.7.1\n");
  ASSERT_TRUE(waitUntil([&] { return !vpn->status().error.empty(); }));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, "unknown failure"}));
  EXPECT_EQ(VpnServiceTestAccess::facts(*vpn).failure,
            (std::optional<TunnelFailure>{TunnelFailure{TunnelFailure::Step::resolver, "unknown failure"}}));

  EXPECT_TRUE(run(vpn->disconnect(), 5000));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::disconnected, ""}));
  EXPECT_TRUE(test::VpnServiceFixture::connect(kConfigB, {}));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, ""}));
  EXPECT_EQ(privilegedCalls(), (Texts{"down", "up"}));
  EXPECT_EQ(published(), (Texts{"connected", "disconnected", "connecting", "connected"}));
}

// The server never answers through the tunnel: still "connected", now silent, published once;
// the first answer takes it back, and nothing waits any more.
TEST_F(TunnelStateTest, ASilentTunnelIsToldBesideItsStateAndTheFirstAnswerEndsIt) {
  makeService({300, 100, 10});
  receiveCounter(0);
  ASSERT_TRUE(upFirst());
  EXPECT_FALSE(vpn->status().silent);
  ASSERT_TRUE(waitUntil([&] { return vpn->status().silent; }));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, "", true}));
  receiveCounter(148);
  ASSERT_TRUE(waitUntil([&] { return !vpn->status().silent; }));
  EXPECT_EQ(published(), (Texts{"connected", "connected"}));
  // Gone with the tunnel.
  EXPECT_TRUE(run(vpn->disconnect()));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::disconnected, "", false}));
}

// The kill switch: its block goes in with the up; a tunnel that dies is lost, not gone (the
// block stays, "connecting"), and comes back, trying again after 1, 2, 4 … s; the user's
// disconnect ends it all and takes the block.
TEST_F(TunnelStateTest, WithTheKillSwitchATunnelThatDiesIsLostAndComesBack) {
  ASSERT_TRUE(run(vpn->setKillSwitch(true)));
  ASSERT_TRUE(upFirst());
  EXPECT_EQ(fakes.callsOf("pkexec").back(), (std::vector<std::string>{"pkexec", helper(), "up", paths.configFile, "block"}));
  fakes.clearCalls();
  interfaceGone("quenmarrow_vpn");
  ASSERT_TRUE(waitUntil([&] { return vpn->status().lost; }, 2000));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connecting, "", false, true}));
  ASSERT_TRUE(passWait(1000));
  ASSERT_TRUE(waitUntil([&] { return vpn->state() == VpnState::connected; }, 5000));
  EXPECT_EQ(published(), (Texts{"connecting", "connected"}));
  EXPECT_EQ(privilegedCalls(), Texts{"up"}) << "no down: the block stays while the tunnel comes back";

  // It cannot come back: tries go on, each wait twice the last.
  helperScript("case \"$1\" in up) exit 1 ;; down) rm -f \"$QM_GUARD_MARK\" ;; esac");
  fakes.clearCalls();
  interfaceGone("quenmarrow_vpn");
  ASSERT_TRUE(passWait(1000));
  ASSERT_TRUE(waitForCall("tunnel_helper", "up"));
  ASSERT_TRUE(passWait(2000));
  ASSERT_TRUE(waitForCall("tunnel_helper", "up", 2));
  ASSERT_TRUE(waitUntil([&] { return clock->waiting() == std::vector<unsigned>{4000}; }));
  EXPECT_TRUE(vpn->status().lost);
  EXPECT_TRUE(run(vpn->disconnect()));
  EXPECT_EQ(privilegedCalls(), (Texts{"up", "up", "down"}));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::disconnected, "", false, false}));
  EXPECT_FALSE(std::filesystem::exists(paths.guardMarker));
}

// The switch turned on while a tunnel is up puts the block in; turned off, the block goes;
// without a tunnel wished, nothing is asked of root.
TEST_F(TunnelStateTest, TheBlockFollowsTheSwitchWhileATunnelIsWished) {
  ASSERT_TRUE(run(vpn->setKillSwitch(true)));
  ASSERT_TRUE(run(vpn->setKillSwitch(false)));
  EXPECT_TRUE(privilegedCalls().empty());
  ASSERT_TRUE(upFirst());
  fakes.clearCalls();
  ASSERT_TRUE(run(vpn->setKillSwitch(true)));
  ASSERT_TRUE(run(vpn->setKillSwitch(false)));
  EXPECT_EQ(privilegedCalls(), (Texts{"block", "unblock"}));
  EXPECT_TRUE(published().empty());
}

// After a reboot the block is back from root's record, put in place before the network came
// up, and the tunnel's files are gone: the tunnel stays lost, and the block follows the network
// the machine has by now, with no prompt.
TEST_F(TunnelStateTest, AStartThatFindsTheBlockAndCannotBringTheTunnelBackMakesTheBlockFollowTheNetwork) {
  test::writeFile(paths.guardMarker, "block\n");
  helperScript("case \"$1\" in up) exit 1 ;; esac\n");
  vpn->noteKillSwitch(true);
  ASSERT_TRUE(run(vpn->checkInitialStatus()));
  ASSERT_TRUE(waitForCall("tunnel_helper", "eth0"));
  EXPECT_EQ(fakes.callsOf("tunnel_helper"), (test::Calls{{"tunnel_helper", "up", paths.configFile, "block"},
                                                         {"tunnel_helper", "reroute", "192.0.2.1", "eth0"}}));
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connecting, "", false, true}));
}

// With no tunnel wished, root keeps a block for the next boot while the boot unit's tunnel is
// enabled and the switch is on: the client tells root the switch only when root's record says
// otherwise (after a flip, a change of the unit, a disconnect), and the screens hear nothing of it.
TEST_F(TunnelStateTest, WithoutATunnelRootHearsTheSwitchOnlyForTheBootUnitsTunnel) {
  const std::string record = paths.stateDir + "/boot-block";
  // Root keeps the record for these two verbs as the real helper does with the unit enabled.
  helperScript(std::string("case \"$1\" in\n"
                           "  bootblock) mkdir -p \"$QM_STATE_DIR\" && : >\"$QM_STATE_DIR/boot-block\" ;;\n"
                           "  unblock) rm -f \"$QM_STATE_DIR/boot-block\" ;;\n"
                           "esac\n") +
               test::kFakeHelper);
  ASSERT_TRUE(run(vpn->setKillSwitch(true)));
  EXPECT_TRUE(privilegedCalls().empty()) << "no boot unit: nothing to keep";

  test::writeFile(paths.bootUnitFile, "[Service]\n");
  vpn->bootUnitChanged();
  ASSERT_TRUE(waitForCall("tunnel_helper", "bootblock"));
  ASSERT_TRUE(run(vpn->setKillSwitch(true)));
  ASSERT_TRUE(run(vpn->setKillSwitch(false)));
  ASSERT_TRUE(run(vpn->setKillSwitch(false)));
  EXPECT_FALSE(std::filesystem::exists(record));
  ASSERT_TRUE(run(vpn->setKillSwitch(true)));
  EXPECT_EQ(privilegedCalls(), (Texts{"bootblock", "unblock", "bootblock"}));

  // A down that forgot the record (an older helper): the disconnect puts it back.
  ASSERT_TRUE(upFirst());
  std::filesystem::remove(record);
  fakes.clearCalls();
  ASSERT_TRUE(run(vpn->disconnect()));
  EXPECT_EQ(privilegedCalls(), (Texts{"down", "bootblock"}));
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_EQ(published(), Texts{"disconnected"});

  // The unit disabled (its installer forgot the record): in step, nothing asked.
  std::filesystem::remove(paths.bootUnitFile);
  std::filesystem::remove(record);
  fakes.clearCalls();
  vpn->bootUnitChanged();
  ASSERT_TRUE(run(vpn->setKillSwitch(true)));
  EXPECT_TRUE(privilegedCalls().empty());
}

// A start finds the block without a tunnel (the client was killed while the tunnel was lost):
// with the switch on the tunnel is lost and comes back; with it off the block is lifted.
TEST_F(TunnelStateTest, AStartThatFindsTheBlockBringsTheTunnelBackOrLiftsIt) {
  test::writeFile(paths.guardMarker, "block\n");
  std::filesystem::create_directories(confDir());
  test::writeFile(paths.configFile, kConfigA);
  vpn->noteKillSwitch(true);
  ASSERT_TRUE(run(vpn->checkInitialStatus()));
  EXPECT_TRUE(vpn->status().lost);
  ASSERT_TRUE(waitUntil([&] { return vpn->state() == VpnState::connected; }, 5000));
  EXPECT_EQ(fakes.callsOf("tunnel_helper"), (test::Calls{{"tunnel_helper", "up", paths.configFile, "block"}}));

  makeService(kQuietAnswers);
  interfaceGone("quenmarrow_vpn");
  fakes.clearCalls();
  vpn->noteKillSwitch(false);
  ASSERT_TRUE(run(vpn->checkInitialStatus()));
  ASSERT_TRUE(waitForCall("tunnel_helper", "down"));
  ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(paths.guardMarker); }));
  EXPECT_EQ(vpn->state(), VpnState::disconnected);
}

}  // namespace
}  // namespace qm
