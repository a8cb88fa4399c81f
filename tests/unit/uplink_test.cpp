// Uplink detection and LAN networks in a private network namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "net/uplink.h"
#include "support/netns.h"

namespace tq {
namespace {

class UplinkTest : public testing::NetnsTest {
 protected:
  // Two veth pairs with carrier: a0 for the default routes, b0 for a
  // more specific one.
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(sh("ip link add a0 type veth peer name a1 && ip link add b0 type veth peer name b1"), 0);
    ASSERT_EQ(sh("for l in a0 a1 b0 b1; do ip link set $l up; done"), 0);
  }

  static std::vector<std::string> strs(const std::vector<IPPrefix>& ps) {
    std::vector<std::string> out;
    for (const IPPrefix& p : ps) out.push_back(p.str());
    return out;
  }

  Config cfg;
};

TEST_F(UplinkTest, ConfiguredNamesAreReturnedUnchecked) {
  ASSERT_EQ(sh("ip route add default dev a0 && ip -6 route add default dev a0"), 0);
  cfg.server.uplinkV4 = "nosuch4";
  cfg.server.uplinkV6 = "nosuch6";
  EXPECT_EQ(uplink(cfg, false), "nosuch4");
  EXPECT_EQ(uplink(cfg, true), "nosuch6");
}

TEST_F(UplinkTest, DetectedFromTheRouteTowardsAPublicAddress) {
  EXPECT_EQ(uplink(cfg, false), "");
  EXPECT_EQ(uplink(cfg, true), "");

  ASSERT_EQ(sh("ip route add default dev a0 && ip -6 route add default dev a0"), 0);
  EXPECT_EQ(uplink(cfg, false), "a0");
  EXPECT_EQ(uplink(cfg, true), "a0");

  // The lookup follows the route actually used, not the default route.
  ASSERT_EQ(sh("ip route add 1.1.1.0/24 dev b0 && ip -6 route add 2606:4700::/32 dev b0"), 0);
  EXPECT_EQ(uplink(cfg, false), "b0");
  EXPECT_EQ(uplink(cfg, true), "b0");

  // Only the configured family is taken from the configuration.
  cfg.server.uplinkV6 = "eth9";
  EXPECT_EQ(uplink(cfg, false), "b0");
  EXPECT_EQ(uplink(cfg, true), "eth9");
}

TEST_F(UplinkTest, LanNetworksArePrivateIPv4NetworksOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;  // added to a0 in this order
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"private, shared and public", {"192.168.1.10/24", "100.64.3.4/10", "203.0.113.5/24"}, {"192.168.1.0/24"}},
      {"all three private ranges, host bits cleared",
       {"10.1.2.3/8", "172.20.1.1/16", "192.168.7.9/30"},
       {"10.0.0.0/8", "172.20.0.0/16", "192.168.7.8/30"}},
      {"just outside 172.16/12, link-local", {"172.32.0.1/16", "169.254.4.4/16", "172.15.255.1/24"}, {}},
      {"same network twice", {"10.8.0.1/24", "10.8.0.2/24"}, {"10.8.0.0/24", "10.8.0.0/24"}},
      {"IPv6 ignored", {"fd00::1/64", "10.0.0.1/32"}, {"10.0.0.1/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("ip addr flush dev a0"), 0);
    for (const std::string& a : c.addrs) ASSERT_EQ(sh("ip addr add " + a + " dev a0"), 0) << a;
    EXPECT_EQ(strs(lanNetworks("a0")), c.want);
  }
  EXPECT_TRUE(lanNetworks("").empty());
  EXPECT_TRUE(lanNetworks("nosuch0").empty());
}

}  // namespace
}  // namespace tq
