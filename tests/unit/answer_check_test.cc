// Whether the tunnel answers: the check against a receive counter the test writes (a file, as
// /sys/class/net/<iface>/statistics/rx_bytes is) and a probe the test answers or not, with
// short times. The probe and logind's wake signal are real in their own tests below.
#include "app/services/answer_check.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/system/sleep_watch.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/session_bus.h"

namespace qm {
namespace {

constexpr AnswerCheck::Timing kTiming{400, 200, 10};

class AnswerCheckTest : public test::LoopTest {
 public:
  void SetUp() override {
    LoopTest::SetUp();
    counter(1000);
  }
  // The interface's receive counter, as the kernel would show it.
  void counter(unsigned long long value) { test::writeFile(_dir / "rx_bytes", std::to_string(value) + "\n"); }

  // `onProbe` runs at each probe: it may answer (write a bigger counter) at once or later.
  AnswerCheck& check(std::function<void(int probe)> onProbe) {
    _onProbe = std::move(onProbe);
    _check = std::make_unique<AnswerCheck>(
        _dir / "rx_bytes",
        [this] {
          ++probes;
          _onProbe(probes);
          return UniqueFd();
        },
        [this](bool answers) { verdicts.push_back(answers); }, kTiming);
    return *_check;
  }
  // Writes `value` after `ms`.
  void later(unsigned ms, unsigned long long value) {
    _later.push_back(value);
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_callback(
        timer,
        +[](gpointer self) -> gboolean {
          auto* t = static_cast<AnswerCheckTest*>(self);
          t->counter(t->_later.front());
          t->_later.erase(t->_later.begin());
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
  }

  test::TempDir _dir;
  std::function<void(int)> _onProbe;
  std::unique_ptr<AnswerCheck> _check;
  std::vector<unsigned long long> _later;
  int probes = 0;
  std::vector<bool> verdicts;
};

struct Case {
  const char* name;
  std::function<void(AnswerCheckTest&, int probe)> onProbe;
  unsigned watchMs;              // how long the test looks
  std::vector<bool> verdicts;    // what the check concluded meanwhile
  bool stillWaiting;             // a timer is alive at the end
};

class AnswerCheckCaseTest : public AnswerCheckTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AnswerCheckCaseTest, ConcludesAndStopsWaitingAtTheFirstAnswer) {
  const Case& c = GetParam();
  check([&](int probe) { c.onProbe(*this, probe); }).start();
  spin(c.watchMs);
  EXPECT_EQ(verdicts, c.verdicts);
  EXPECT_EQ(_check->waiting(), c.stillWaiting);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerCheckCaseTest,
    ::testing::Values(
        Case{"AnswerAtOnce", [](AnswerCheckTest& t, int) { t.counter(1148); }, 600, {true}, false},
        // Within the first wait: never "no answer".
        Case{"AnswerLate", [](AnswerCheckTest& t, int) { t.later(250, 1148); }, 600, {true}, false},
        Case{"NeverAnswers", [](AnswerCheckTest&, int) {}, 700, {false}, true},
        // The retries go on while there is no answer; the first one answered ends them.
        Case{"AnswersAtTheSecondRetry",
             [](AnswerCheckTest& t, int probe) {
               if (probe == 3) t.counter(2000);
             },
             900, {false, true}, false},
        // A new interface starts its counter again: what it counted came since.
        Case{"CounterResetByANewInterfaceThatAnswered", [](AnswerCheckTest& t, int) { t.counter(92); }, 600, {true},
             false},
        Case{"CounterResetByANewInterfaceThatIsSilent", [](AnswerCheckTest& t, int) { t.counter(0); }, 600, {false},
             true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnswerCheckTest, RetriesEveryRetryPeriodOnlyWhileThereIsNoAnswer) {
  check([](int) {}).start();
  ASSERT_TRUE(waitUntil([&] { return probes >= 4; }));  // the first, then a retry each 200 ms
  EXPECT_EQ(verdicts, std::vector<bool>{false});
  counter(5000);
  ASSERT_TRUE(waitUntil([&] { return !_check->waiting(); }));
  const int sent = probes;
  spin(500);
  EXPECT_EQ(probes, sent) << "a probe after the answer";
  EXPECT_EQ(verdicts, (std::vector<bool>{false, true}));
}

// The probe's connection hearing back reads the counter at once: with readings a minute apart,
// only that event can conclude.
TEST_F(AnswerCheckTest, TheProbesConnectionHearingBackReadsTheCounterAtOnce) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd heard(ends[1]);
  UniqueFd connection(ends[0]);  // readable once the test writes: the probe's "answer"
  AnswerCheck check(
      _dir / "rx_bytes", [&] { return std::move(connection); },
      [this](bool answers) { verdicts.push_back(answers); }, AnswerCheck::Timing{120000, 60000, 60000, 60000});
  check.start();
  ASSERT_TRUE(check.waiting());
  counter(1148);
  ASSERT_EQ(::write(heard.get(), "x", 1), 1);
  ASSERT_TRUE(waitUntil([&] { return !verdicts.empty(); }, 5000)) << "the counter waited for its next reading";
  EXPECT_EQ(verdicts, std::vector<bool>{true});
  EXPECT_FALSE(check.waiting());
}

// After a move of the bypass routes, or a wake: a new check of a tunnel that answered.
TEST_F(AnswerCheckTest, ACheckAgainAfterAnAnswerCanFindSilence) {
  bool answering = true;
  unsigned long long value = 1000;
  check([&](int) {
    if (answering) counter(value += 148);
  }).start();
  ASSERT_TRUE(waitUntil([&] { return !verdicts.empty(); }));
  answering = false;
  _check->start();
  ASSERT_TRUE(waitUntil([&] { return verdicts.size() == 2; }));
  EXPECT_EQ(verdicts, (std::vector<bool>{true, false}));
  _check->stop();
  EXPECT_FALSE(_check->waiting());
  const int sent = probes;
  spin(300);
  EXPECT_EQ(probes, sent);
}

// The probe leaves through the named interface or not at all, and its handshake is on its
// way without a wait: here through the loopback, to a listener of the test's own.
TEST(ProbeThroughTest, ConnectsThroughTheNamedInterfaceOnly) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const auto port = ntohs(at.sin_port);

  UniqueFd probe = probeThrough("lo", "127.0.0.1", port);
  ASSERT_TRUE(probe.valid());
  UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  EXPECT_TRUE(accepted.valid()) << "the probe's connection did not arrive";
  EXPECT_FALSE(probeThrough("qm_no_such_if", "127.0.0.1", port).valid());
  EXPECT_FALSE(probeThrough("lo", "not-an-address", port).valid());
}

TEST(ProbeTargetTest, TheFirstIpv4NameServerOfTheInterfaceElseTheFallback) {
  struct Case {
    const char* config;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"[Interface]\nDNS = 10.99.0.1, 1.0.0.1\n", "10.99.0.1"},
      {"[Interface]\ndns=2001:db8::53,corp.example, 10.99.0.7 # ours\n", "10.99.0.7"},
      {"[Interface]\nDNS = corp.example\n", "1.1.1.1"},
      {"[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nDNS = 10.0.0.1\n", "1.1.1.1"},
      {"", "1.1.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(probeTargetOf(c.config, "1.1.1.1"), c.target) << c.config;
}

// logind says the machine woke (PrepareForSleep false) on the system bus: here a private bus
// the test makes this process's system bus, with the test in logind's place.
TEST_F(AnswerCheckTest, AWakeFromSleepIsToldOnceAndGoingToSleepIsNot) {
  test::PrivateSessionBus systemBus(G_BUS_TYPE_SYSTEM);
  GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
      systemBus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(logind, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(logind, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);
  int wakes = 0;
  SleepWatch watch([&] { ++wakes; });
  ASSERT_TRUE(waitUntil([&] { return watch.listening(); }));
  // The watch hears only logind's name: let it learn who owns it.
  GDBusConnection* watched = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_TRUE(busRoundTrip(watched));
  for (gboolean sleeping : std::vector<gboolean>{TRUE, FALSE, TRUE, FALSE})
    g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
  g_dbus_connection_flush_sync(logind, nullptr, nullptr);
  ASSERT_TRUE(waitUntil([&] { return wakes >= 2; }));
  // Everything sent before this round trip has reached the watch.
  ASSERT_TRUE(busRoundTrip(logind));
  ASSERT_TRUE(busRoundTrip(watched));
  EXPECT_EQ(wakes, 2);
  g_object_unref(watched);
  g_object_unref(logind);
}

}  // namespace
}  // namespace qm
