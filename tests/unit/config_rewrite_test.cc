/*
 * Checks how a tunnel configuration is rewritten so that chosen ranges go around the tunnel. The
 * pure parts come first: validating the entries, reading the gateway and device from the output of
 * ip, building the two route scripts from both, and editing the configuration text. The last group
 * runs the whole step through VpnService, with fake programs that record their calls. Widening
 * AllowedIPs depends on whether a bypass was given, while the routes also need a usable default
 * route, so the two can differ.
 */
#include "app/services/config_rewrite.h"

#include <string>
#include <vector>

#include "tests/support/vpn_service_fixture.h"

namespace qm {
namespace {

using config_rewrite::buildRouteScripts;
using config_rewrite::isWellFormedBypassEntry;
using config_rewrite::rewriteConfigText;
using test::Calls;
using test::readFile;

// What both scripts contain when there are no routes to add. It is compared in full, so a stray
// line shows up.
const std::string kEmptyScript = "#!/bin/bash\nexit 0\n";

// --- bypass entries -------------------------------------------------------------------

TEST(ConfigRewriteEntry, WellFormed) {
  for (const char* e : {"0.0.0.0", "255.255.255.255", "10.0.0.0/8", "198.51.100.0/24", "203.0.113.7/32", "1.2.3.4/0",
                        "100.64.0.0/10", "0.0.0.0/0"})
    EXPECT_TRUE(isWellFormedBypassEntry(e)) << e;
}

TEST(ConfigRewriteEntry, MalformedAreRefused) {
  // An accepted entry becomes a line of a here-document in a bash script. A newline in it would
  // add a batch command, and a line reading BATCH would end the document and leave the rest to
  // bash. The entry with a NUL is built with an explicit length, since construction from a plain
  // literal would stop at the NUL and leave a valid address.
  const std::vector<std::string> bad = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.256",
      "1234.1.1.1",
      "1.2.3.4/33",
      "1.2.3.4/",
      "1.2.3.4/100",
      "1.2.3.4/24/8",
      "1.2.3.4/3a",
      "a.b.c.d",
      "1.2.3.-4",
      "+1.2.3.4",
      "::1",
      "2001:db8::/32",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4\n",
      "1.2.3.4/24\n",
      "1.2.3.4/24\r",
      "1.2.3.4/24 via 192.0.2.66",
      "1.2.3.4/24\nroute add 0.0.0.0/1 via 192.0.2.66",
      "1.2.3.4/24\nBATCH\nrm -rf ~",
      "1.2.3.4\t/24",
      std::string("1.2.3.4\0/24", 10),
      // ip reads a leading zero as octal: 010 would become 8
      "010.0.0.1",
      "1.2.3.04",
      "1.2.3.4/08",
      "0x1.2.3.4",
  };
  // The brackets make leading and trailing blanks visible in the message.
  for (const auto& e : bad) EXPECT_FALSE(isWellFormedBypassEntry(e)) << "accepted: [" << e << "]";
}

// --- probes ---------------------------------------------------------------------------

const net::DefaultRoute kEth0{*net::parseIpv4("192.0.2.1"), "eth0"};

TEST(ConfigRewriteProbe, GatewayAndDeviceComeFromOneDefaultLine) {
  struct Case {
    std::string output;
    std::optional<net::DefaultRoute> route;
  };
  // The first line that yields both an IPv4 gateway and a device wins. The sixteen-character
  // device is refused because Linux interface names have at most fifteen, and ".." is not a valid
  // interface name. A carriage return after the device is not trimmed, so that line gives nothing.
  const std::vector<Case> cases = {
      {"default via 192.0.2.1 dev eth0 proto dhcp src 192.0.2.10 metric 100 \n", kEth0},
      {"default via 192.0.2.1 dev wlp2s0 proto dhcp metric 600\ndefault via 10.1.1.1 dev eth1 metric 700\n",
       net::DefaultRoute{*net::parseIpv4("192.0.2.1"), "wlp2s0"}},
      {"default dev ppp0 scope link\n", std::nullopt},
      {"", std::nullopt},
      {"default via 192.0.2.1\n", std::nullopt},
      {"Default via 1.1.1.1 dev x\n", std::nullopt},
      // An IPv6 next hop for the IPv4 default is skipped, and the next line gives both.
      {"default via inet6 fe80::1 dev t0 proto static\ndefault via 192.0.2.1 dev eth0 metric 200\n", kEth0},
      {"default via inet6 fe80::1 dev t0\n", std::nullopt},
      // Never the gateway of one line with the device of another.
      {"default via 192.0.2.1 proto static\ndefault via 10.0.0.1 dev wlan0\n",
       net::DefaultRoute{*net::parseIpv4("10.0.0.1"), "wlan0"}},
      // Only at the start of a line; numbers `ip` would read another way are not addresses.
      {"unreachable default\n  nexthop: default via 10.0.0.1 dev tun0\n", std::nullopt},
      {"default via 192.0.2.010 dev eth0\n", std::nullopt},
      {"default via 192.0.2.1 dev ..\n", std::nullopt},
      {"default via 192.0.2.1 dev " + std::string(16, 'x') + "\n", std::nullopt},
      {"default via 192.0.2.1dev eth0\n", std::nullopt},
      {"default via 192.0.2.1 metric 5 dev eth0\r\n", std::nullopt},
      {"default via 192.0.2.1 metric 5 dev eth0\n", kEth0},
  };
  for (const auto& c : cases) EXPECT_EQ(net::firstDefaultRoute(c.output), c.route) << c.output;
}

TEST(ConfigRewriteProbe, LongOutputIsReadWithoutRecursion) {
  // A regular expression engine that recursed per character overflowed the stack on this.
  std::string output = "default via " + std::string(1 << 20, 'x') + "\ndefault via " + std::string(1 << 20, '1');
  // Neither of the two lines of about a million characters holds an address, so there is no route
  // yet. The line added next must still be found behind them, and it starts with a newline because
  // only the start of a line counts.
  EXPECT_EQ(net::firstDefaultRoute(output), std::nullopt);
  output += "\ndefault via 192.0.2.1 dev eth0\n";
  EXPECT_EQ(net::firstDefaultRoute(output), kEth0);
}

// --- route scripts --------------------------------------------------------------------

TEST(ConfigRewriteScripts, OneBatchOfRoutesForTheWellFormedEntriesInOrder) {
  // The entry with a newline is dropped whole rather than cut at the newline, and an address
  // without a prefix stays as written.
  auto s = buildRouteScripts({"203.0.113.0/24", "bogus", "198.51.100.7", "10.0.0.0/8\nexit 1"}, kEth0);
  // The quoted 'BATCH' keeps bash from expanding anything in the list, -force lets ip go on after
  // a route that fails, and the final exit 0 keeps such a failure from becoming the script's
  // status.
  EXPECT_EQ(s.postUp,
            "#!/bin/bash\n"
            "ip -4 -force -batch - <<'BATCH'\n"
            "route add 203.0.113.0/24 via 192.0.2.1 dev eth0\n"
            "route add 198.51.100.7 via 192.0.2.1 dev eth0\n"
            "BATCH\n"
            "exit 0\n");
  // Removal names the same gateway and device as the addition, in the same order.
  EXPECT_EQ(s.preDown,
            "#!/bin/bash\n"
            "ip -4 -force -batch - <<'BATCH'\n"
            "route del 203.0.113.0/24 via 192.0.2.1 dev eth0\n"
            "route del 198.51.100.7 via 192.0.2.1 dev eth0\n"
            "BATCH\n"
            "exit 0\n");
}

TEST(ConfigRewriteScripts, NoBlockWithoutEntriesGatewayOrDevice) {
  const std::vector<std::string> one = {"203.0.113.0/24"};
  // Three ways to end up without routes: no entries, no default route, and entries of which none
  // is well formed.
  for (const auto& s : {buildRouteScripts({}, kEth0), buildRouteScripts(one, std::nullopt),
                        buildRouteScripts({"bad", "1.2.3.4/33"}, kEth0)}) {
    EXPECT_EQ(s.postUp, kEmptyScript);
    EXPECT_EQ(s.preDown, kEmptyScript);
  }
}

TEST(ConfigRewriteScripts, HostBitsAreClearedOrderAndDuplicatesKept) {
  // The kernel refuses "10.1.2.3/8" ("Invalid prefix for given prefix length") and `ip -force`
  // goes on: the range would silently stay inside the tunnel.
  auto s = buildRouteScripts({"10.1.2.3/8", "192.168.1.77/24", "10.0.0.0/8", "1.2.3.4/0", "198.51.100.7"}, kEth0);
  EXPECT_EQ(s.postUp,
            "#!/bin/bash\n"
            "ip -4 -force -batch - <<'BATCH'\n"
            "route add 10.0.0.0/8 via 192.0.2.1 dev eth0\n"
            "route add 192.168.1.0/24 via 192.0.2.1 dev eth0\n"
            "route add 10.0.0.0/8 via 192.0.2.1 dev eth0\n"
            "route add 0.0.0.0/0 via 192.0.2.1 dev eth0\n"
            "route add 198.51.100.7 via 192.0.2.1 dev eth0\n"
            "BATCH\n"
            "exit 0\n");
}

TEST(ConfigRewriteScripts, HundredThousandEntries) {
  std::vector<std::string> bypass;
  for (int i = 0; i < 100000; ++i)
    bypass.push_back("10." + std::to_string(128 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
                     std::to_string(i & 255) + "/32");
  auto s = buildRouteScripts(bypass, kEth0);
  size_t lines = 0;
  for (char c : s.postUp) lines += c == '\n';
  // The four extra lines are the shebang, the ip command, the closing BATCH and the exit.
  EXPECT_EQ(lines, 100000u + 4u);
  EXPECT_NE(s.postUp.find("\nroute add 10.129.134.159/32 via 192.0.2.1 dev eth0\nBATCH\nexit 0\n"), std::string::npos);
  // "add" and "del" are equally long, so a difference in size would mean that the scripts do not
  // hold the same routes.
  EXPECT_EQ(s.postUp.size(), s.preDown.size());
}

// --- configuration text ---------------------------------------------------------------

struct RewriteCase {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters and digits
  // only.
  const char* name;
  const char* config;
  // Says only that a bypass list exists; the text is widened on this alone, without looking at the
  // entries.
  bool bypassGiven;
  const char* expected;
};

class ConfigRewriteText : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(ConfigRewriteText, Rewrites) {
  const RewriteCase& c = GetParam();
  EXPECT_EQ(rewriteConfigText(c.config, c.bypassGiven, "/tmp/vpn_postup.sh", "/tmp/vpn_predown.sh"), c.expected);
}

// A macro rather than a constant, so that the compiler can join it with the string literals around
// it.
#define HOOKS "PostUp = /tmp/vpn_postup.sh\nPreDown = /tmp/vpn_predown.sh\n"

// The hooks go directly below the first [Interface] header, ahead of hooks already there, and
// always end in a plain newline, even among lines with carriage returns. Header and key are case
// sensitive. A widened AllowedIPs line is replaced whole, so its indentation and IPv6 ranges go.
// Blank space at the end of the text is removed, so no result ends in a newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRewriteText,
    ::testing::Values(
        RewriteCase{"HooksAfterInterfaceAndAllowedIpsWidened",
                    "[Interface]\nPrivateKey = k\n[Peer]\nAllowedIPs = 10.0.0.0/8\n", true,
                    "[Interface]\n" HOOKS "PrivateKey = k\n[Peer]\nAllowedIPs = 0.0.0.0/0"},
        RewriteCase{"NoBypassKeepsAllowedIps", "[Interface]\n[Peer]\nAllowedIPs = 10.0.0.0/8, ::/0\n", false,
                    "[Interface]\n" HOOKS "[Peer]\nAllowedIPs = 10.0.0.0/8, ::/0"},
        RewriteCase{"HooksOnceAfterTheFirstOfTwoInterfaces", "[Interface]\nA = 1\n[Interface]\nB = 2", false,
                    "[Interface]\n" HOOKS "A = 1\n[Interface]\nB = 2"},
        RewriteCase{"NoInterfaceNoHooks", "[Peer]\nAllowedIPs = 1.2.3.4/32\n", true,
                    "[Peer]\nAllowedIPs = 0.0.0.0/0"},
        RewriteCase{"HeaderWithSpacesAndCarriageReturnIsCopiedAsIs",
                    "  [Interface] \t\r\nPrivateKey = k\r\n[Peer]\r\nAllowedIPs = 1.0.0.0/8\r\n", true,
                    "  [Interface] \t\r\n" HOOKS "PrivateKey = k\r\n[Peer]\r\nAllowedIPs = 0.0.0.0/0"},
        RewriteCase{"HeaderIsCaseSensitive", "[interface]\nallowedips = 1.0.0.0/8\nAllowedips = 2.0.0.0/8", true,
                    "[interface]\nallowedips = 1.0.0.0/8\nAllowedips = 2.0.0.0/8"},
        RewriteCase{"IndentedAllowedIpsLosesItsIndentation", "[Peer]\n\t  AllowedIPs=1.0.0.0/8,2.0.0.0/8", true,
                    "[Peer]\nAllowedIPs = 0.0.0.0/0"},
        RewriteCase{"Ipv6RangesAreReplacedToo", "AllowedIPs = ::/0\nAllowedIPs = 10.0.0.0/8, fd00::/8", true,
                    "AllowedIPs = 0.0.0.0/0\nAllowedIPs = 0.0.0.0/0"},
        RewriteCase{"ExistingHooksAreKept", "[Interface]\nPostUp = iptables -A x\nPreDown = echo bye\n", true,
                    "[Interface]\n" HOOKS "PostUp = iptables -A x\nPreDown = echo bye"},
        RewriteCase{"TrailingBlankLinesAndSpacesGo", "[Interface]\nA = 1  \n\n \r\n\t\n\n", false,
                    "[Interface]\n" HOOKS "A = 1"},
        RewriteCase{"InnerBlankLinesStay", "[Interface]\n\n\nA = 1", false, "[Interface]\n" HOOKS "\n\nA = 1"},
        RewriteCase{"Empty", "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the whole step, with fake ip and chmod -------------------------------------------

class ConfigRewriteStep : public test::VpnServiceFixture {
 protected:
  std::optional<std::string> rewrite(const std::string& config, std::vector<std::string> bypass) {
    return run(VpnServiceTestAccess::rewriteConfigForLinux(*vpn, config, std::move(bypass)));
  }
  // One chmod call covers both scripts, so a second call or another order of the paths fails the
  // comparison.
  Calls chmodCall() const { return {{"chmod", "+x", paths.postUpScript, paths.preDownScript}}; }
};

TEST_F(ConfigRewriteStep, EmptyBypassRunsNoProbeAndWritesBareScripts) {
  auto out = rewrite("[Interface]\n[Peer]\nAllowedIPs = 10.0.0.0/8\n", {});
  EXPECT_EQ(out, "[Interface]\nPostUp = " + paths.postUpScript + "\nPreDown = " + paths.preDownScript +
                     "\n[Peer]\nAllowedIPs = 10.0.0.0/8");
  // The list of calls is compared whole, so this also proves that ip was not run.
  EXPECT_EQ(fakes.calls(), chmodCall());
  EXPECT_EQ(readFile(paths.postUpScript), kEmptyScript);
  EXPECT_EQ(readFile(paths.preDownScript), kEmptyScript);
}

TEST_F(ConfigRewriteStep, DefaultRouteWithoutGatewayGivesBareScriptsButStillWidens) {
  // A point-to-point default route names a device but no gateway, so no route line can be written,
  // yet the bypass was given and AllowedIPs is widened all the same.
  routes("default dev ppp0 proto static scope link metric 50\n");
  auto out = rewrite("[Peer]\nAllowedIPs = 10.0.0.0/8", {"198.51.100.0/24"});
  EXPECT_EQ(out, "[Peer]\nAllowedIPs = 0.0.0.0/0");
  Calls probes = {{"ip", "route", "show", "default"}};
  probes.push_back(chmodCall()[0]);
  EXPECT_EQ(fakes.calls(), probes);
  EXPECT_EQ(readFile(paths.postUpScript), kEmptyScript);
}

TEST_F(ConfigRewriteStep, FailingProbeGivesBareScripts) {
  // A probe that fails counts as having no default route; it does not end the step.
  fakes.script("ip", "echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2");
  auto out = rewrite("AllowedIPs = ::/0", {"198.51.100.0/24"});
  EXPECT_EQ(out, "AllowedIPs = 0.0.0.0/0");
  EXPECT_EQ(readFile(paths.preDownScript), kEmptyScript);
}

TEST_F(ConfigRewriteStep, ScriptsAreRewrittenOnEveryCall) {
  // Tests that a result came back, not that it has text: an empty configuration gives an empty
  // string, which still passes.
  ASSERT_TRUE(rewrite("", {"198.51.100.0/24"}));
  ASSERT_NE(readFile(paths.postUpScript), kEmptyScript);
  // Routes left over from the call before would otherwise be run again for a connection that has
  // no bypass.
  ASSERT_TRUE(rewrite("", {}));
  EXPECT_EQ(readFile(paths.postUpScript), kEmptyScript);
  EXPECT_EQ(readFile(paths.preDownScript), kEmptyScript);
}

TEST_F(ConfigRewriteStep, MissingChmodEndsTheStep) {
  fakes.remove("chmod");
  // Copied into a string, because the pointer from getenv() may no longer be valid after setenv().
  std::string oldPath = getenv("PATH");
  // With only the fake directory on the path, the system's own chmod cannot step in for the
  // removed one.
  setenv("PATH", fakes.binDir().c_str(), 1);
  auto err = runExpectingFailure(VpnServiceTestAccess::rewriteConfigForLinux(*vpn, "", {}));
  // Restored before the ASSERT, which leaves the function when it fails and would pass the
  // narrowed path on to later tests.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(err);
  try {
    std::rethrow_exception(err);
  } catch (const ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("chmod"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qm
