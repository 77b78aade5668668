// The one IPv4 reader both sides of the privilege boundary use: what it takes is what `ip` and
// the kernel read the same way.
#include "base/ipv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/route_script.h"

namespace qm::net {
namespace {

// Checks the IPv4 text reader, the interface name rule and the bypass route script that is built
// from both. Accepted prefixes go from text to value and back, and through networkOf; refused
// texts must yield no value from either parser. Route scripts are written from parsed values and
// read back with the same verb, then altered by hand to show which lines make the reader throw.
TEST(Ipv4, PrefixesReadAndWrittenBack) {
  struct Case {
    const char* text;
    const char* network;  // networkOf, written back
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0"},           {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.0/8", "10.0.0.0/8"},     {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.0/24"}, {"1.2.3.4/0", "0.0.0.0/0"},
      {"203.0.113.7/32", "203.0.113.7/32"},  {"100.100.100.100/31", "100.100.100.100/31"},
      {"100.100.100.101/31", "100.100.100.100/31"},
  };
  for (const auto& c : cases) {
    auto prefix = parseIpv4Prefix(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(prefix) << c.text;
    EXPECT_EQ(toString(*prefix), c.text);
    EXPECT_EQ(toString(networkOf(*prefix)), c.network) << c.text;
  }
}

TEST(Ipv4, TextsThatIpWouldReadAnotherWayAreRefused) {
  // Held as std::string so that the entry built with length 8 keeps its trailing NUL; as a C
  // string it would read as the valid 1.2.3.4.
  const std::vector<std::string> refused = {
      "", "1.2.3", "1.2.3.4.5", "256.0.0.0", "1.2.3.4/33", "1.2.3.4/", "1.2.3.4//8",
      // leading zeros: `ip` reads 010 as 8, and 08 stops an `ip -batch` run
      "010.0.0.0/8", "08.0.0.0/8", "1.2.3.4/08", "1.2.3.00", "0x1.2.3.4", "1.2.3.4/0x8",
      " 1.2.3.4", "1.2.3.4 ", "1.2.3.4\n", "+1.2.3.4", "1.2.3.-4", "::1", "1.2.3.4/24 x",
      std::string("1.2.3.4\0", 8), "1111.2.3.4", "1.2.3.4/100",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parseIpv4Prefix(text)) << "[" << text << "]";
    EXPECT_FALSE(parseIpv4(text)) << "[" << text << "]";
  }
  EXPECT_TRUE(parseIpv4("192.0.2.1"));
  EXPECT_FALSE(parseIpv4("192.0.2.0/24"));
}

TEST(Ipv4, InterfaceNames) {
  // Linux allows 15 bytes plus the terminating NUL: the 15-letter name passes here, and the
  // 16-letter one below fails.
  for (const char* name : {"eth0", "wlp2s0", "enp0s31f6", "br-1a2b", "vlan.10", "a", "abcdefghijklmno", "..."})
    EXPECT_TRUE(isInterfaceName(name)) << name;
  for (const char* name : {"", ".", "..", "abcdefghijklmnop", "eth0 ", "eth/0", "eth0;x", "$(x)", "eth:0", "ä"})
    EXPECT_FALSE(isInterfaceName(name)) << name;
}

TEST(RouteScript, WrittenScriptsReadBackAndForeignLinesAreRefused) {
  BypassRoutes routes{{*parseIpv4("192.0.2.1"), "eth0"},
                      {*parseIpv4Prefix("10.0.0.0/8"), *parseIpv4Prefix("198.51.100.7")}};
  for (RouteVerb verb : {RouteVerb::Add, RouteVerb::Del}) {
    BypassRoutes again = parseRouteScript(routeScriptText(routes, verb), verb);
    EXPECT_EQ(again.via, routes.via);
    EXPECT_EQ(again.networks, routes.networks);
  }
  EXPECT_TRUE(parseRouteScript("#!/bin/bash\nexit 0\n", RouteVerb::Add).networks.empty());

  // Leaves the batch block open after one good route, so each refusal comes from the text appended
  // to it.
  const std::string head = "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nroute add 10.0.0.0/8 via 192.0.2.1 dev eth0\n";
  const std::vector<std::string> refused = {
      head + "route add 10.1.0.0/16 via 192.0.2.2 dev eth0\nBATCH\nexit 0\n",   // another gateway
      head + "route add 10.1.0.0/16 via 192.0.2.1 dev eth1\nBATCH\nexit 0\n",   // another device
      head + "route add 010.0.0.0/8 via 192.0.2.1 dev eth0\nBATCH\nexit 0\n",   // octal to `ip`
      head + "route add 10.1.0.0/16 via 192.0.2.010 dev eth0\nBATCH\nexit 0\n",
      head + "route add 10.1.0.0/16 via 192.0.2.1 dev ..\nBATCH\nexit 0\n",
      head + "BATCH\nexit 0\nexit 0\n",
      head + "exit 0\n",  // block never closed
      "#!/bin/bash\nexit 0\n\n",
  };
  for (const auto& text : refused) EXPECT_THROW(parseRouteScript(text, RouteVerb::Add), RouteScriptRefused) << text;
}

}  // namespace
}  // namespace qm::net
