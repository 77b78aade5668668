// What listeners are told, from the tunnel's facts alone: every row of deriveStatus's table,
// no process run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/services/tunnel_status.h"

namespace qm {
namespace {

using Goal = TunnelFacts::Goal;
using Work = TunnelFacts::Work;
using Step = TunnelFailure::Step;

// An up wish that differs from the default only in its up member. Rows where a down is waiting use
// a plain TunnelWish{} instead.
TunnelWish upWish() {
  TunnelWish w;
  w.up = true;
  return w;
}

// One line of the table. The members are filled by position, so their order matters: name, facts,
// expected. The name also becomes the end of the test's name, so it must be unique and hold only
// letters, digits or underscores, as GoogleTest demands.
struct Row {
  const char* name;
  TunnelFacts facts;
  TunnelStatus expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing parameter.
// Without it the raw bytes of the Row would be printed.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Sets the four facts that most rows differ in and leaves the others at the defaults of
// TunnelFacts. As established is false unless given, a row for a working tunnel must pass true
// twice, once for interface and once for established.
TunnelFacts facts(Goal goal, Work work, bool interface, bool established = false) {
  TunnelFacts f;
  f.goal = goal;
  f.work = work;
  f.interface = interface;
  f.established = established;
  return f;
}

// Works on its own copy of the facts and hands it back, so a row can change a further member
// inside the Values list without a named variable.
template <typename Edit>
TunnelFacts with(TunnelFacts f, Edit edit) {
  edit(f);
  return f;
}

class TunnelStatusTableTest : public ::testing::TestWithParam<Row> {};

TEST_P(TunnelStatusTableTest, DerivesWhatListenersAreTold) {
  EXPECT_EQ(deriveStatus(GetParam().facts), GetParam().expected);
}

// The step of a failure decides whether its text is told: rows below show down, block and reroute
// failures beside a connected tunnel, but an up failure only as an error. The lambdas read these
// constants without a capture because they stand at namespace scope.
const TunnelFailure kDownRefused{Step::down, "Request dismissed"};
const TunnelFailure kBlockFailed{Step::block, "no nftables"};
const TunnelFailure kRerouteFailed{Step::reroute, "Nexthop has invalid gateway"};
const TunnelFailure kUpFailed{Step::up, "handshake failed"};

// Many rows differ in one fact to pin down a single choice. With Goal::down and Work::down, an
// established tunnel is still connected, an interface that is not established is connecting, and
// no interface is disconnected. The same kUpFailed gives an error with Goal::up and no interface,
// but plain disconnected once the goal is down. In an expected status the third member is set for
// a silent tunnel and the fourth for a lost one.
INSTANTIATE_TEST_SUITE_P(
    Rows, TunnelStatusTableTest,
    ::testing::Values(
        Row{"NothingWished", {}, {VpnState::disconnected, ""}},
        Row{"UpWaitingForTheDriver",
            with(facts(Goal::up, Work::idle, false), [](TunnelFacts& f) { f.waiting = upWish(); }),
            {VpnState::connecting, ""}},
        Row{"UpUnderWay", facts(Goal::up, Work::up, false), {VpnState::connecting, ""}},
        Row{"UpUnderWayWhileAnOldTunnelIsThere", facts(Goal::up, Work::up, true, true), {VpnState::connecting, ""}},
        Row{"LostWithTheKillSwitch",
            with(facts(Goal::up, Work::idle, false), [](TunnelFacts& f) { f.lost = f.killSwitch = true; }),
            {VpnState::connecting, "", false, true}},
        Row{"LostAndTryingAgain",
            with(facts(Goal::up, Work::up, false), [](TunnelFacts& f) { f.lost = true; }),
            {VpnState::connecting, "", false, true}},
        Row{"DownUnderWayTheTunnelStillThere", facts(Goal::down, Work::down, true, true), {VpnState::connected, ""}},
        Row{"DownWaitingTheTunnelStillThere",
            with(facts(Goal::down, Work::reroute, true, true), [](TunnelFacts& f) { f.waiting = TunnelWish{}; }),
            {VpnState::connected, ""}},
        Row{"AFailedBlockWhileTheTunnelGoesDown",
            with(facts(Goal::down, Work::down, true, true), [](TunnelFacts& f) { f.failure = kBlockFailed; }),
            {VpnState::connected, "no nftables"}},
        Row{"DownUnderWayACancelledUpsTunnelThere", facts(Goal::down, Work::down, true, false),
            {VpnState::connecting, ""}},
        Row{"DownWaitingBehindACancelledUp",
            with(facts(Goal::down, Work::up, false), [](TunnelFacts& f) { f.waiting = TunnelWish{}; }),
            {VpnState::connecting, ""}},
        Row{"DownUnderWayNothingThere", facts(Goal::down, Work::down, false), {VpnState::disconnected, ""}},
        Row{"Connected", facts(Goal::up, Work::idle, true, true), {VpnState::connected, ""}},
        Row{"FoundUpWithoutAWish", facts(Goal::none, Work::idle, true, true), {VpnState::connected, ""}},
        Row{"ConnectedAfterARefusedDown",
            with(facts(Goal::down, Work::idle, true, true), [](TunnelFacts& f) { f.failure = kDownRefused; }),
            {VpnState::connected, "Request dismissed"}},
        Row{"ConnectedAfterAFailedBlock",
            with(facts(Goal::up, Work::idle, true, true), [](TunnelFacts& f) { f.failure = kBlockFailed; }),
            {VpnState::connected, "no nftables"}},
        Row{"ConnectedAfterAFailedMove",
            with(facts(Goal::up, Work::reroute, true, true), [](TunnelFacts& f) { f.failure = kRerouteFailed; }),
            {VpnState::connected, "Nexthop has invalid gateway"}},
        Row{"Silent",
            with(facts(Goal::up, Work::idle, true, true), [](TunnelFacts& f) { f.answers = false; }),
            {VpnState::connected, "", true}},
        Row{"AnsweringIsNotSilent",
            with(facts(Goal::up, Work::idle, true, true), [](TunnelFacts& f) { f.answers = true; }),
            {VpnState::connected, ""}},
        Row{"SilenceIsNotToldWhileConnecting",
            with(facts(Goal::up, Work::up, true, true), [](TunnelFacts& f) { f.answers = false; }),
            {VpnState::connecting, ""}},
        Row{"UpFailed", with(facts(Goal::up, Work::idle, false), [](TunnelFacts& f) { f.failure = kUpFailed; }),
            {VpnState::error, "handshake failed"}},
        Row{"AnUpsFailureIsNotATunnelsError",
            with(facts(Goal::none, Work::idle, true, true), [](TunnelFacts& f) { f.failure = kUpFailed; }),
            {VpnState::connected, ""}},
        Row{"AnUpFailedThenDisconnected",
            with(facts(Goal::down, Work::idle, false), [](TunnelFacts& f) { f.failure = kUpFailed; }),
            {VpnState::disconnected, ""}},
        Row{"ADownRefusedAndTheTunnelWentAnyway",
            with(facts(Goal::down, Work::idle, false), [](TunnelFacts& f) { f.failure = kDownRefused; }),
            {VpnState::disconnected, ""}},
        Row{"LostIsNotToldOnceBack",
            with(facts(Goal::up, Work::idle, true, true), [](TunnelFacts& f) { f.lost = true; }),
            {VpnState::connected, ""}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(TunnelStatusText, NamesEachState) {
  EXPECT_EQ(statusText({VpnState::disconnected, ""}), "disconnected");
  EXPECT_EQ(statusText({VpnState::connecting, "", false, true}), "connecting");
  // Neither the failure text nor the flag shows in the name of a connected state.
  EXPECT_EQ(statusText({VpnState::connected, "Request dismissed", true}), "connected");
  // The error state is the one that adds its text, after a colon and a blank.
  EXPECT_EQ(statusText({VpnState::error, "exit 1"}), "error: exit 1");
}

}  // namespace
}  // namespace qm
