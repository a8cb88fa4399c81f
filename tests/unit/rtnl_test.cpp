// Routing netlink against iproute2: what rtnl reads must match `ip -j`, and
// what rtnl changes must show up there. Each test runs in its own network
// namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <net/if.h>
#include <sys/socket.h>

#include <boost/json.hpp>

#include "net/rtnl.h"
#include "support/netns.h"

namespace tq {
namespace {

namespace json = boost::json;

// The helpers read iproute2's JSON output so every rtnl result has an independent reference to
// compare with.
class RtnlTest : public testing::NetnsTest {
 protected:
  // `ip -j ...` output as JSON; an empty array when ip failed.
  static json::value ipJSON(const std::string& args) {
    // stderr is discarded, so a failing ip leaves empty output, which becomes an empty array
    // rather than a parse error.
    const std::string out = output("ip -j " + args + " 2>/dev/null");
    if (out.empty()) return json::array();
    return json::parse(out);
  }

  // The one link `ip -j -d link show` reports for name.
  static json::object ipLink(const std::string& name) {
    json::value v = ipJSON("-d link show dev " + name);
    // Any answer other than exactly one link gives an empty object, which the tests check with
    // ASSERT_FALSE(ip.empty()).
    if (!v.is_array() || v.as_array().size() != 1) return {};
    return v.as_array()[0].as_object();
  }

  static bool ipUp(const json::object& link) {
    for (const json::value& f : link.at("flags").as_array()) {
      if (f.as_string() == "UP") return true;
    }
    return false;
  }

  // "address/len" of every address `ip` lists on the link, in its order.
  static std::vector<std::string> ipAddrs(const std::string& name, const std::string& family = "") {
    std::vector<std::string> out;
    // family is "-4", "-6" or empty and goes before the subcommand as ip's global option; each
    // address is rendered as local/prefixlen, the form compared with IPPrefix::str below.
    json::value v = ipJSON(family + " addr show dev " + name);
    for (const json::value& link : v.as_array()) {
      for (const json::value& a : link.at("addr_info").as_array()) {
        out.push_back(fmt::format("{}/{}", a.at("local").as_string().c_str(), a.at("prefixlen").as_int64()));
      }
    }
    return out;
  }

  static std::vector<std::string> strs(const std::vector<IPPrefix>& ps) {
    std::vector<std::string> out;
    for (const IPPrefix& p : ps) out.push_back(p.str());
    return out;
  }

  // A link kind this kernel can create without further arguments: dummy
  // where the module exists, else a bridge (no ports, same behaviour here).
  static std::string plainKind() {
    // Creating and deleting a probe link tests for dummy support without leaving anything behind.
    if (sh("ip link add tqprobe type dummy") == 0) {
      sh("ip link del tqprobe");
      return "dummy";
    }
    return "bridge";
  }

  static int indexOf(const std::string& name) {
    Result<std::optional<rtnl::Link>> l = rtnl::linkByName(name);
    // 0 when the lookup fails or finds nothing; the tests treat 0 as no link.
    return l && *l ? (*l)->index : 0;
  }
};

TEST_F(RtnlTest, LinksMatchIproute) {
  const std::string kind = plainKind();
  // Only v0 gets MTU 1400 and is set up; v1 stays down, which the checks after the loop rely on.
  ASSERT_EQ(sh("ip link add v0 mtu 1400 type veth peer name v1"), 0);
  ASSERT_EQ(sh("ip link set v0 up"), 0);
  ASSERT_EQ(sh("ip link add p0 type " + kind), 0);

  struct Case {
    const char* name;
    const char* wantKind;
  };
  // lo has no link kind, so rtnl is expected to report an empty kind for it.
  const Case cases[] = {{"lo", ""}, {"v0", "veth"}, {"v1", "veth"}, {"p0", kind.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object ip = ipLink(c.name);
    ASSERT_FALSE(ip.empty());

    Result<std::optional<rtnl::Link>> byName = rtnl::linkByName(c.name);
    ASSERT_TRUE(byName) << byName.error().message();
    ASSERT_TRUE(byName->has_value());
    const rtnl::Link& l = **byName;
    EXPECT_EQ(l.name, c.name);
    EXPECT_EQ(l.index, ip.at("ifindex").as_int64());
    EXPECT_EQ(l.mtu, ip.at("mtu").as_int64());
    EXPECT_EQ(l.kind, c.wantKind);
    // The up state comes from rtnl's flags and is compared with the UP entry in ip's flag list.
    EXPECT_EQ(l.up(), ipUp(ip));

    Result<std::optional<rtnl::Link>> byIndex = rtnl::linkByIndex(l.index);
    ASSERT_TRUE(byIndex) << byIndex.error().message();
    ASSERT_TRUE(byIndex->has_value());
    // Looking up by the index found by name must give an equal Link.
    EXPECT_EQ(**byIndex, l);
  }
  EXPECT_TRUE((*rtnl::linkByName("v0"))->up());
  EXPECT_FALSE((*rtnl::linkByName("v1"))->up());
  EXPECT_EQ((*rtnl::linkByName("v0"))->mtu, 1400u);
}

TEST_F(RtnlTest, MissingLinksAreNothingNotErrors) {
  // Names no link can have, including an empty one and one longer than IFNAMSIZ, must give an
  // empty optional rather than an error.
  for (const std::string name : {"nosuch0", "", "name-longer-than-ifnamsiz"}) {
    SCOPED_TRACE(name);
    Result<std::optional<rtnl::Link>> l = rtnl::linkByName(name);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_FALSE(l->has_value());
  }
  // Likewise for index 0, a negative index and one no link has.
  for (const int index : {0, -1, 999999}) {
    SCOPED_TRACE(index);
    Result<std::optional<rtnl::Link>> l = rtnl::linkByIndex(index);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_FALSE(l->has_value());
  }
}

TEST_F(RtnlTest, CreateSetAndDeleteShowInIproute) {
  const std::string kind = plainKind();
  // The new link must exist with the requested MTU and kind, and still be down.
  ASSERT_TRUE(rtnl::createLink("tq0", kind, 1380));
  json::object ip = ipLink("tq0");
  ASSERT_FALSE(ip.empty());
  EXPECT_EQ(ip.at("mtu").as_int64(), 1380);
  EXPECT_EQ(ip.at("linkinfo").at("info_kind").as_string(), kind);
  EXPECT_FALSE(ipUp(ip));

  // The kernel's EEXIST passes through, with its strerror text as the message.
  Status again = rtnl::createLink("tq0", kind, 1380);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST);
  EXPECT_EQ(again.error().message(), "File exists");

  const int index = indexOf("tq0");
  ASSERT_GT(index, 0);
  // Flags read before bringing the link up, to compare after.
  const uint32_t before = (*rtnl::linkByIndex(index))->flags;
  ASSERT_TRUE(rtnl::setMTU(index, 1300));
  ASSERT_TRUE(rtnl::setUp(index));
  ip = ipLink("tq0");
  EXPECT_EQ(ip.at("mtu").as_int64(), 1300);
  EXPECT_TRUE(ipUp(ip));
  // Bringing it up must leave the link's other settings alone.
  const uint32_t kept = IFF_BROADCAST | IFF_MULTICAST | IFF_NOARP;
  EXPECT_EQ((*rtnl::linkByIndex(index))->flags & kept, before & kept);

  ASSERT_TRUE(rtnl::deleteLink(index));
  // ip exits non-zero once the link is gone.
  EXPECT_NE(sh("ip link show dev tq0"), 0);
}

TEST_F(RtnlTest, KernelRefusalsKeepTheirErrno) {
  const std::string kind = plainKind();
  ASSERT_EQ(sh("ip link add p0 type " + kind), 0);
  const int index = indexOf("p0");

  struct Case {
    const char* name;
    Status got;
    int want;
  };
  // Every call runs while the array is built, in order, before any check; each must fail with the
  // kernel's own errno.
  const Case cases[] = {
      {"unknown kind", rtnl::createLink("tq1", "tqnosuchkind", 1420), EOPNOTSUPP},
      {"MTU below minimum", rtnl::setMTU(index, 10), EINVAL},
      {"set MTU of missing link", rtnl::setMTU(999999, 1400), ENODEV},
      {"up of missing link", rtnl::setUp(999999), ENODEV},
      {"delete missing link", rtnl::deleteLink(999999), ENODEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().sysErrno(), c.want) << c.got.error().message();
  }
  // The create with an unknown kind must not leave a link behind.
  EXPECT_NE(sh("ip link show dev tq1"), 0);
}

TEST_F(RtnlTest, AddressesRoundTripWithIproute) {
  ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"), 0);
  const int v0 = indexOf("v0");
  const int v1 = indexOf("v1");
  // Addresses on the other link must not leak into v0's listing.
  ASSERT_EQ(sh("ip addr add 10.9.9.9/24 dev v1"), 0);
  // An address set through ip before rtnl adds any, so it comes first in ip's listing.
  ASSERT_EQ(sh("ip addr add 172.16.5.5/12 dev v0"), 0);

  for (const char* text : {"10.1.2.3/24", "192.0.2.9/32", "2001:db8::5/64", "fd00::1/128"}) {
    SCOPED_TRACE(text);
    Status s = rtnl::addAddr(v0, *IPPrefix::parse(text));
    ASSERT_TRUE(s) << s.error().message();
  }
  const std::vector<std::string> ip4 = ipAddrs("v0", "-4");
  const std::vector<std::string> ip6 = ipAddrs("v0", "-6");
  // ip lists IPv4 addresses in the order they were added: the one set by ip, then the two added
  // through rtnl.
  EXPECT_EQ(ip4, (std::vector<std::string>{"172.16.5.5/12", "10.1.2.3/24", "192.0.2.9/32"}));
  // The kernel gave v0 a link-local address when it came up.
  ASSERT_TRUE(std::any_of(ip6.begin(), ip6.end(), [](const std::string& a) { return a.starts_with("fe80::"); }));

  // AF_UNSPEC lists both families, and the comparison below expects all IPv4 addresses before all
  // IPv6 ones, each in ip's order.
  Result<std::vector<IPPrefix>> all = rtnl::listAddrs(v0, AF_UNSPEC);
  Result<std::vector<IPPrefix>> only4 = rtnl::listAddrs(v0, AF_INET);
  Result<std::vector<IPPrefix>> only6 = rtnl::listAddrs(v0, AF_INET6);
  ASSERT_TRUE(all && only4 && only6);
  EXPECT_EQ(strs(*only4), ip4);
  EXPECT_EQ(strs(*only6), ip6);
  std::vector<std::string> both = ip4;
  both.insert(both.end(), ip6.begin(), ip6.end());
  EXPECT_EQ(strs(*all), both);

  // Adding the same prefix again fails with EEXIST.
  Status dup = rtnl::addAddr(v0, *IPPrefix::parse("10.1.2.3/24"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().sysErrno(), EEXIST);

  ASSERT_TRUE(rtnl::delAddr(v0, *IPPrefix::parse("10.1.2.3/24")));
  ASSERT_TRUE(rtnl::delAddr(v0, *IPPrefix::parse("2001:db8::5/64")));
  // Only the deleted address goes; the others stay.
  EXPECT_EQ(ipAddrs("v0", "-4"), (std::vector<std::string>{"172.16.5.5/12", "192.0.2.9/32"}));
  const std::vector<std::string> left6 = ipAddrs("v0", "-6");
  EXPECT_EQ(std::count(left6.begin(), left6.end(), "2001:db8::5/64"), 0);
  EXPECT_EQ(std::count(left6.begin(), left6.end(), "fd00::1/128"), 1);

  // Deleting an address that is no longer there reports EADDRNOTAVAIL.
  Status gone = rtnl::delAddr(v0, *IPPrefix::parse("10.1.2.3/24"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().sysErrno(), EADDRNOTAVAIL);

  // v1's listing holds only its own address and none of v0's.
  EXPECT_EQ(strs(*rtnl::listAddrs(v1, AF_INET)), (std::vector<std::string>{"10.9.9.9/24"}));
}

// On a point-to-point IPv4 address the kernel reports the peer as
// IFA_ADDRESS; our own address is IFA_LOCAL.
TEST_F(RtnlTest, PointToPointAddressListsTheLocalSide) {
  ASSERT_EQ(sh("ip link add v0 type veth peer name v1"), 0);
  ASSERT_EQ(sh("ip addr add 10.5.0.1 peer 10.5.0.2/32 dev v0"), 0);
  Result<std::vector<IPPrefix>> addrs = rtnl::listAddrs(indexOf("v0"), AF_INET);
  ASSERT_TRUE(addrs);
  // The local side with the peer's /32 prefix, not the peer 10.5.0.2.
  EXPECT_EQ(strs(*addrs), (std::vector<std::string>{"10.5.0.1/32"}));
}

TEST_F(RtnlTest, RouteToFollowsTheKernelsChoice) {
  ASSERT_EQ(sh("ip link add a0 type veth peer name a1 && ip link add b0 type veth peer name b1"), 0);
  ASSERT_EQ(sh("for l in a0 a1 b0 b1; do ip link set $l up; done"), 0);

  const IPAddr one = *IPAddr::parse("1.1.1.1");
  const IPAddr eight = *IPAddr::parse("8.8.8.8");
  const IPAddr six = *IPAddr::parse("2606:4700:4700::1111");
  // A fresh namespace has no routes, so lookups for either family give an empty optional rather
  // than an error.
  for (const IPAddr& dst : {one, six}) {
    SCOPED_TRACE(dst.str());
    Result<std::optional<int>> none = rtnl::routeTo(dst);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->has_value());
  }

  ASSERT_EQ(sh("ip route add default dev a0 && ip -6 route add default dev a0"), 0);
  ASSERT_EQ(sh("ip route add 1.1.1.0/24 dev b0"), 0);
  struct Case {
    IPAddr dst;
    const char* want;
  };
  const Case cases[] = {{one, "b0"}, {eight, "a0"}, {six, "a0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst.str());
    Result<std::optional<int>> oif = rtnl::routeTo(c.dst);
    ASSERT_TRUE(oif) << oif.error().message();
    ASSERT_TRUE(oif->has_value());
    EXPECT_EQ(**oif, indexOf(c.want));
    // ip route get asks the kernel the same question, giving an independent check of the chosen
    // device.
    const json::value ip = ipJSON("route get " + c.dst.str());
    EXPECT_EQ(ip.at(0).at("dev").as_string(), c.want);
  }
}

}  // namespace
}  // namespace tq
