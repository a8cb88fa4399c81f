#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/ipam.h"
#include "util/host_addrs.h"

namespace tq {
namespace {

// Both helpers dereference the parse result unchecked, so they only suit literals known to be
// valid.
IPPrefix pfx(std::string_view s) { return *IPPrefix::parse(s); }
IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }

bool overlapsAny(const IPPrefix& p, const std::vector<IPPrefix>& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const IPPrefix& n) { return p.overlaps(n); });
}

TEST(RandomSubnet, StaysClearOfTheAvoidList) {
  std::vector<IPPrefix> avoid = commonSubnets();
  avoid.push_back(pfx("10.44.7.0/24"));
  ASSERT_EQ(commonSubnets().size(), 12u);
  // The choice is random, so 300 draws are checked, each against the common subnets plus one extra
  // network to avoid.
  for (int i = 0; i < 300; ++i) {
    auto net = randomSubnet(24, avoid);
    ASSERT_TRUE(net.has_value()) << net.error().message();
    EXPECT_EQ(net->bits(), 24);
    EXPECT_TRUE(net->isMasked()) << net->str();
    EXPECT_TRUE(pfx("10.0.0.0/8").contains(net->addr())) << net->str();
    EXPECT_FALSE(overlapsAny(*net, avoid)) << net->str();
  }
}

// With a prefix of /9, 10.0.0.0/8 holds only two candidates, so the avoid
// rule is exercised on every call, in both directions of containment.
TEST(RandomSubnet, OverlapCountsInEitherDirection) {
  // Repeated because the choice is random; with only one free candidate, every draw must return
  // it.
  for (int i = 0; i < 50; ++i) {
    // The candidate 10.0.0.0/9 contains the avoided network.
    auto a = randomSubnet(9, {pfx("10.44.7.0/24")});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->str(), "10.128.0.0/9");
    // Of the four /10 candidates, 10.0.0.0/9 contains two and the third
    // contains 10.200.1.0/24.
    auto b = randomSubnet(10, {pfx("10.0.0.0/9"), pfx("10.200.1.0/24")});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->str(), "10.128.0.0/10");
  }
}

TEST(RandomSubnet, MovesToTheNextRangeWhenOneIsTaken) {
  // A host address such as 10.1.2.3/8 makes every 10.x.y.0/24 collide.
  auto net = randomSubnet(24, {pfx("10.1.2.3/8")});
  ASSERT_TRUE(net.has_value());
  EXPECT_TRUE(pfx("172.16.0.0/12").contains(net->addr())) << net->str();

  net = randomSubnet(24, {pfx("10.0.0.0/8"), pfx("172.16.0.0/12")});
  ASSERT_TRUE(net.has_value());
  EXPECT_TRUE(pfx("192.168.0.0/16").contains(net->addr())) << net->str();

  // An IPv6 network never collides with an IPv4 candidate.
  net = randomSubnet(24, {pfx("::/0"), pfx("::ffff:0.0.0.0/96")});
  ASSERT_TRUE(net.has_value());
  EXPECT_TRUE(pfx("10.0.0.0/8").contains(net->addr())) << net->str();
}

TEST(RandomSubnet, FailsWhenEveryRangeIsTakenOrTooSmall) {
  // This failure is not a user error, unlike a full peer network in nextFreeIPv4.
  auto all = randomSubnet(24, {pfx("10.0.0.0/8"), pfx("172.16.0.0/12"), pfx("192.168.0.0/16")});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "no free private IPv4 subnet found");
  EXPECT_FALSE(all.error().isUser());

  // A /10 does not fit into 172.16.0.0/12 or 192.168.0.0/16, so those are skipped.
  EXPECT_FALSE(randomSubnet(10, {pfx("10.0.0.0/8")}).has_value());
  // A /7 is larger than every private range, so no candidate exists at all.
  EXPECT_FALSE(randomSubnet(7, {}).has_value());

  // A /30 fits in every range, so an empty avoid list always gives one.
  auto tiny = randomSubnet(30, {});
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->bits(), 30);
  EXPECT_TRUE(tiny->isMasked());
}

TEST(RandomSubnet, OnThisHostAvoidsItsNetworksAndTheCommonOnes) {
  auto net = randomSubnet(24);
  ASSERT_TRUE(net.has_value()) << net.error().message();
  EXPECT_FALSE(overlapsAny(*net, commonSubnets())) << net->str();
  EXPECT_FALSE(overlapsAny(*net, hostNetworks())) << net->str();
}

TEST(HostNetworks, SmokeOnThisHost) {
  const auto addrs = hostAddresses();
  const auto nets = hostNetworks();
  ASSERT_EQ(nets.size(), addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    SCOPED_TRACE(addrs[i].interface + " " + addrs[i].prefix.str());
    EXPECT_FALSE(addrs[i].interface.empty());
    EXPECT_TRUE(addrs[i].prefix.addr().zone().empty());
    EXPECT_TRUE(nets[i].isMasked());
    EXPECT_TRUE(nets[i].contains(addrs[i].prefix.addr()));
    if (addrs[i].prefix.addr() == ip("127.0.0.1")) {
      EXPECT_EQ(nets[i].str(), "127.0.0.0/8");
    }
  }
  // Only a public IPv6 address counts: loopback, link-local and
  // unique-local (fd00::/8) addresses do not.
  const bool anyPublic6 = std::any_of(addrs.begin(), addrs.end(), [](const HostAddress& a) {
    const IPAddr& x = a.prefix.addr();
    return x.is6() && x.isGlobalUnicast() && !pfx("fc00::/7").contains(x);
  });
  EXPECT_EQ(hasGlobalIPv6(), anyPublic6);
}

TEST(LastAddr, AllHostBitsSet) {
  struct Case {
    const char *net, *want;
  };
  // The last address has all host bits set: a /32 gives the address itself and /0 gives
  // 255.255.255.255.
  const Case cases[] = {
      {"10.8.0.0/24", "10.8.0.255"}, {"10.8.0.0/30", "10.8.0.3"},       {"10.0.0.0/8", "10.255.255.255"},
      {"172.16.0.0/12", "172.31.255.255"}, {"10.8.0.5/32", "10.8.0.5"}, {"0.0.0.0/0", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net);
    EXPECT_EQ(lastAddr(pfx(c.net)).str(), c.want);
  }
}

// Gives the server the IPv4 network under test and a fixed IPv6 /64; each peer is named "p" plus
// its address.
Config configWithPeers(const std::string& net, const std::vector<std::pair<std::string, bool>>& peers) {
  Config cfg;
  cfg.server.ipv4 = net;
  cfg.server.ipv6 = "fd11:5ee:bad:c0de::/64";
  for (const auto& [addr, enabled] : peers) {
    Peer p;
    p.name = "p" + addr;
    p.ipv4 = addr;
    p.enabled = enabled;
    cfg.peers.push_back(p);
  }
  return cfg;
}

TEST(NextFreeIPv4, LowestFreePeerAddress) {
  struct Case {
    const char* name;
    std::string net;
    std::vector<std::pair<std::string, bool>> peers;
    const char* want;
  };
  // The server holds .1, so .2 is the first peer address; disabled peers still hold theirs, and
  // addresses that do not parse are ignored.
  const Case cases[] = {
      {"empty network starts after the server", "10.8.0.0/24", {}, "10.8.0.2"},
      {"fills a gap", "10.8.0.0/24", {{"10.8.0.2", true}, {"10.8.0.4", true}}, "10.8.0.3"},
      {"order of peers does not matter", "10.8.0.0/24", {{"10.8.0.3", true}, {"10.8.0.2", true}}, "10.8.0.4"},
      {"disabled peers keep their address", "10.8.0.0/24", {{"10.8.0.2", false}}, "10.8.0.3"},
      {"unreadable peer addresses are ignored", "10.8.0.0/24", {{"auto", true}, {"", true}}, "10.8.0.2"},
      {"a /30 has exactly one peer address", "10.8.0.0/30", {}, "10.8.0.2"},
      {"crosses an octet boundary", "10.8.0.0/23", {}, "10.8.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = nextFreeIPv4(configWithPeers(c.net, c.peers));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->str(), c.want);
  }

  std::vector<std::pair<std::string, bool>> firstHalf;
  for (int i = 2; i <= 255; ++i) firstHalf.emplace_back("10.8.0." + std::to_string(i), true);
  auto next = nextFreeIPv4(configWithPeers("10.8.0.0/23", firstHalf));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->str(), "10.8.1.0");
}

TEST(NextFreeIPv4, FullNetworkIsAUserError) {
  std::vector<std::pair<std::string, bool>> all;
  // Every address from .2 to .254 is taken, half by disabled peers, and .255 is not handed out in
  // a /24, so nothing is left.
  for (int i = 2; i <= 254; ++i) all.emplace_back("10.8.0." + std::to_string(i), i % 2 == 0);
  auto got = nextFreeIPv4(configWithPeers("10.8.0.0/24", all));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no free address left in 10.8.0.0/24");
  EXPECT_TRUE(got.error().isUser());

  // In a /30 only .2 can go to a peer, and a disabled peer holding it is enough to fill the
  // network.
  auto tiny = nextFreeIPv4(configWithPeers("10.8.0.0/30", {{"10.8.0.2", false}}));
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error().message(), "no free address left in 10.8.0.0/30");
}

TEST(MapIPv6, ReplacesTheLast32Bits) {
  struct Case {
    const char *net, *v4, *want;
  };
  const Case cases[] = {
      {"fd11:5ee:bad:c0de::/64", "10.8.0.1", "fd11:5ee:bad:c0de::a08:1"},
      {"fd11:5ee:bad:c0de::/64", "10.8.0.2", "fd11:5ee:bad:c0de::a08:2"},
      {"fd00:1:2:3::/96", "192.168.7.9", "fd00:1:2:3::c0a8:709"},
      {"fd00::/8", "0.0.0.0", "fd00::"},
      {"2001:db8::/32", "255.255.255.255", "2001:db8::ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v4);
    const IPAddr got = mapIPv6(pfx(c.net), ip(c.v4));
    EXPECT_TRUE(got.is6());
    EXPECT_EQ(got.str(), c.want);
  }
}

TEST(PeerAddresses, IPv4AndOptionallyMappedIPv6) {
  Config cfg = configWithPeers("10.8.0.0/24", {{"10.8.0.7", true}});
  const Peer& peer = cfg.peers[0];

  // With IPv6 off only the /32 is returned; with it on, the mapped /128 follows it.
  cfg.server.ipv6Enabled = false;
  auto v4only = peerAddresses(cfg, peer);
  ASSERT_EQ(v4only.size(), 1u);
  EXPECT_EQ(v4only[0].str(), "10.8.0.7/32");

  cfg.server.ipv6Enabled = true;
  auto both = peerAddresses(cfg, peer);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].str(), "10.8.0.7/32");
  EXPECT_EQ(both[1].str(), "fd11:5ee:bad:c0de::a08:7/128");

  Peer broken = peer;
  broken.ipv4 = "not an address";
  // A peer whose IPv4 address does not parse gets no addresses at all, not even a mapped IPv6 one.
  EXPECT_TRUE(peerAddresses(cfg, broken).empty());
}

}  // namespace
}  // namespace tq
