/*
 * Tests the functions that turn a configuration into changes for a WireGuard device and its link
 * addresses, with no kernel involved. applied() plays the kernel: it takes an incremental
 * WgDeviceChange and returns the device after it. This lets a test compute changes, apply them,
 * and check that a second computation is empty. converged() builds the device as it is after a
 * first apply. The table cases then edit either the configuration or the device and expect only
 * the differing peers to change. Peers are matched by public key, and allowed networks are
 * compared as sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/sync.h"
#include "support/config_fixtures.h"

namespace tq {
namespace {

using testing::fakeKey;

// Dereferences the parse result unchecked; every input here is a literal known to parse.
IPPrefix pfx(std::string_view s) { return *IPPrefix::parse(s); }
// Expectations use the same seeds as baseConfig, so key(1) is the parsed form of alice's
// fakeKey(1).
WgKey key(uint32_t seed) { return *WgKey::parse(fakeKey(seed)); }

std::vector<IPPrefix> pfxs(const std::vector<std::string_view>& texts) {
  std::vector<IPPrefix> out;
  for (auto t : texts) out.push_back(pfx(t));
  return out;
}

std::vector<std::string> strs(const std::vector<IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.str());
  return out;
}

Peer peer(const std::string& name, bool enabled, std::string publicKey, std::string psk, const std::string& ipv4) {
  Peer p;
  p.name = name;
  p.enabled = enabled;
  p.publicKey = std::move(publicKey);
  p.presharedKey = std::move(psk);
  p.ipv4 = ipv4;
  return p;
}

// alice and bob are wanted (alice with a preshared key); carol is disabled
// and dave has no key yet, so neither belongs on the device.
Config baseConfig() {
  Config c;
  c.server.interface = "wg0";
  c.server.privateKey = fakeKey(900);
  c.server.listenPort = 51820;
  c.server.ipv4 = "10.8.0.0/24";
  c.server.ipv6 = "fd11:5ee:bad:c0de::/64";
  c.peers = {peer("alice", true, fakeKey(1), fakeKey(101), "10.8.0.2"),
             peer("bob", true, fakeKey(2), "", "10.8.0.3"),
             peer("carol", false, fakeKey(3), "", "10.8.0.4"),
             peer("dave", true, "", "", "10.8.0.5")};
  return c;
}

// What the kernel does with an incremental configuration: the fake device
// the tests run changes against.
WgDevice applied(WgDevice d, const WgDeviceChange& c) {
  // Unset optionals leave the device field as it was, as an incremental configuration does.
  if (c.privateKey) d.privateKey = *c.privateKey;
  if (c.listenPort) d.listenPort = *c.listenPort;
  for (const WgPeerChange& pc : c.peers) {
    // Peers are identified only by public key, so a changed key counts as one peer removed and
    // another added.
    auto it = std::find_if(d.peers.begin(), d.peers.end(), [&](const WgPeer& p) { return p.publicKey == pc.publicKey; });
    if (pc.remove) {
      // Removing a peer the device does not have is a no-op.
      if (it != d.peers.end()) d.peers.erase(it);
      continue;
    }
    if (it == d.peers.end()) {
      WgPeer fresh;
      fresh.publicKey = pc.publicKey;
      d.peers.push_back(fresh);
      it = d.peers.end() - 1;
    }
    // A non-removal overwrites both fields wholesale; a zero WgKey stands for no preshared key.
    it->presharedKey = pc.presharedKey;
    it->allowedIPs = pc.allowedIPs;
  }
  return d;
}

// The device after a first apply of cfg, with traffic on every peer.
WgDevice converged(const Config& cfg) {
  WgDevice d;
  d.name = cfg.server.interface;
  // The device has only a name, with no key, port or peers, so the change must set everything.
  auto change = deviceChanges(cfg, d);
  EXPECT_TRUE(change.has_value()) << change.error().message();
  d = applied(d, *change);
  // Traffic counters and handshake time are filled in so later diffs show deviceChanges ignores
  // them.
  for (WgPeer& p : d.peers) {
    p.rxBytes = 1000;
    p.txBytes = 2000;
    p.lastHandshake = Time::fromUnix(1765000000);
  }
  return d;
}

WgPeerChange update(uint32_t keySeed, WgKey psk, std::vector<std::string_view> ips) {
  // Field order: public key, remove flag, preshared key, allowed networks.
  return WgPeerChange{key(keySeed), false, psk, pfxs(ips)};
}
WgPeerChange removal(uint32_t keySeed) { return WgPeerChange{key(keySeed), true, WgKey{}, {}}; }

TEST(ServerAddrs, FirstHostOfEachNetworkWithItsPrefixLength) {
  struct Case {
    const char* name;
    std::string ipv4, ipv6;
    bool ipv6Enabled;
    std::vector<std::string> want;
  } cases[] = {
      {"IPv4 only", "10.8.0.0/24", "fd11:5ee:bad:c0de::/64", false, {"10.8.0.1/24"}},
      {"with IPv6", "10.8.0.0/24", "fd11:5ee:bad:c0de::/64", true, {"10.8.0.1/24", "fd11:5ee:bad:c0de::a08:1/64"}},
      {"/30 and /96", "192.168.7.8/30", "fd00:1:2:3::/96", true, {"192.168.7.9/30", "fd00:1:2:3::c0a8:709/96"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.server.ipv4 = c.ipv4;
    cfg.server.ipv6 = c.ipv6;
    cfg.server.ipv6Enabled = c.ipv6Enabled;
    EXPECT_EQ(strs(serverAddrs(cfg)), c.want);
  }
}

TEST(AddressChanges, MakesTheLinkHoldExactlyTheWantedAddresses) {
  const std::vector<std::string_view> server = {"10.8.0.1/24", "fd11:5ee:bad:c0de::a08:1/64"};
  struct Case {
    const char* name;
    std::vector<std::string_view> listed, wanted;
    std::vector<std::string> remove, add;
  } cases[] = {
      {"fresh link", {}, server, {}, {"10.8.0.1/24", "fd11:5ee:bad:c0de::a08:1/64"}},
      {"already right", server, server, {}, {}},
      {"link-local addresses stay",
       {"fe80::1234/64", "10.8.0.1/24", "169.254.3.4/16", "fd11:5ee:bad:c0de::a08:1/64"},
       server,
       {},
       {}},
      {"hand-added address removed", {"10.8.0.1/24", "192.0.2.5/32"}, {"10.8.0.1/24"}, {"192.0.2.5/32"}, {}},
      {"other prefix length removed and added again",
       {"10.8.0.1/16"},
       {"10.8.0.1/24"},
       {"10.8.0.1/16"},
       {"10.8.0.1/24"}},
      {"server network moved", {"10.8.0.1/24"}, {"10.9.0.1/24"}, {"10.8.0.1/24"}, {"10.9.0.1/24"}},
      {"IPv6 switched off", server, {"10.8.0.1/24"}, {"fd11:5ee:bad:c0de::a08:1/64"}, {}},
      {"IPv4-mapped listing is the IPv4 address", {"::ffff:10.8.0.1/120"}, {"10.8.0.1/24"}, {}, {}},
      {"removals in listed order, additions in wanted order",
       {"10.0.0.9/8", "10.8.0.1/24", "10.0.0.3/8"},
       {"10.9.0.1/24", "10.8.0.1/24", "10.7.0.1/24"},
       {"10.0.0.9/8", "10.0.0.3/8"},
       {"10.9.0.1/24", "10.7.0.1/24"}},
  };
  // Matching needs the same address and prefix length; IPv4-mapped IPv6 listings count as IPv4,
  // and the link-local entries in the table are neither removed nor added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AddrChanges got = addressChanges(pfxs(c.listed), pfxs(c.wanted));
    EXPECT_EQ(strs(got.remove), c.remove);
    EXPECT_EQ(strs(got.add), c.add);
  }
}

TEST(DeviceChanges, FreshDeviceGetsKeyPortAndEveryEnabledKeyedPeer) {
  const Config cfg = baseConfig();
  WgDevice fresh;
  fresh.name = "wg0";
  auto change = deviceChanges(cfg, fresh);
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_EQ(change->privateKey, key(900));
  EXPECT_EQ(change->listenPort, 51820);
  // carol is disabled and dave has no key, so only alice and bob appear; bob's empty preshared key
  // becomes the zero key, and each peer gets its address as a /32.
  EXPECT_EQ(change->peers, (std::vector<WgPeerChange>{update(1, key(101), {"10.8.0.2/32"}),
                                                      update(2, WgKey{}, {"10.8.0.3/32"})}));
}

TEST(DeviceChanges, DeviceThatMatchesNeedsNoWrite) {
  const Config cfg = baseConfig();
  WgDevice d = converged(cfg);
  ASSERT_EQ(d.peers.size(), 2u);
  auto again = deviceChanges(cfg, d);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());

  // The device reports peers in its own order and IPv4 in either form.
  Config v6 = cfg;
  v6.server.ipv6Enabled = true;
  d = converged(v6);
  std::reverse(d.peers.begin(), d.peers.end());
  // After the reversal index 0 is bob, whose IPv4 now appears in mapped form and after the IPv6
  // entry, yet must still match.
  d.peers[0].allowedIPs = pfxs({"fd11:5ee:bad:c0de::a08:3/128", "::ffff:10.8.0.3/128"});
  again = deviceChanges(v6, d);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty()) << again->peers.size() << " peer changes";
}

// Each case edits a converged device's configuration (or the device) and
// expects exactly the listed peer changes and nothing else.
TEST(DeviceChanges, TouchesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    void (*editConfig)(Config&);
    void (*editDevice)(WgDevice&);
    std::vector<WgPeerChange> want;
  } cases[] = {
      {"disabling a peer removes only it", [](Config& c) { c.peers[1].enabled = false; }, nullptr, {removal(2)}},
      {"deleting a peer removes it", [](Config& c) { c.peers.erase(c.peers.begin()); }, nullptr, {removal(1)}},
      {"new preshared key", [](Config& c) { c.peers[0].presharedKey = fakeKey(555); }, nullptr,
       {update(1, key(555), {"10.8.0.2/32"})}},
      {"preshared key dropped is cleared with zeros", [](Config& c) { c.peers[0].presharedKey = ""; }, nullptr,
       {update(1, WgKey{}, {"10.8.0.2/32"})}},
      {"enabling a peer adds it", [](Config& c) { c.peers[2].enabled = true; }, nullptr,
       {update(3, WgKey{}, {"10.8.0.4/32"})}},
      {"IPv6 switched on rewrites every wanted peer", [](Config& c) { c.server.ipv6Enabled = true; }, nullptr,
       {update(1, key(101), {"10.8.0.2/32", "fd11:5ee:bad:c0de::a08:2/128"}),
        update(2, WgKey{}, {"10.8.0.3/32", "fd11:5ee:bad:c0de::a08:3/128"})}},
      {"peer added by hand is removed", nullptr,
       [](WgDevice& d) {
         // Each case starts from a fresh converged device ordered alice then bob, so index 1 in
         // the next case is bob.
         WgPeer stray;
         stray.publicKey = key(77);
         stray.allowedIPs = pfxs({"10.8.0.77/32"});
         d.peers.insert(d.peers.begin(), stray);
       },
       {removal(77)}},
      {"allowed network changed by hand is restored", nullptr,
       [](WgDevice& d) { d.peers[1].allowedIPs = pfxs({"0.0.0.0/0"}); }, {update(2, WgKey{}, {"10.8.0.3/32"})}},
      {"preshared key changed by hand is restored", nullptr, [](WgDevice& d) { d.peers[0].presharedKey = key(8); },
       {update(1, key(101), {"10.8.0.2/32"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = baseConfig();
    WgDevice d = converged(cfg);
    if (c.editConfig) c.editConfig(cfg);
    if (c.editDevice) c.editDevice(d);
    auto change = deviceChanges(cfg, d);
    ASSERT_TRUE(change.has_value()) << change.error().message();
    // Peer edits never produce a private key or listen port change.
    EXPECT_FALSE(change->privateKey.has_value());
    EXPECT_FALSE(change->listenPort.has_value());
    EXPECT_EQ(change->peers, c.want);
    // Once applied, the device is right.
    auto after = deviceChanges(cfg, applied(d, *change));
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
  }
}

TEST(DeviceChanges, KeyAndPortOnlyWhenTheyDiffer) {
  Config cfg = baseConfig();
  const WgDevice d = converged(cfg);
  cfg.server.privateKey = fakeKey(901);
  auto change = deviceChanges(cfg, d);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->privateKey, key(901));
  EXPECT_FALSE(change->listenPort.has_value());
  // The server key and port are compared separately from peers, so changing either touches no
  // peer.
  EXPECT_TRUE(change->peers.empty());

  cfg = baseConfig();
  cfg.server.listenPort = 443;
  change = deviceChanges(cfg, d);
  ASSERT_TRUE(change.has_value());
  EXPECT_FALSE(change->privateKey.has_value());
  EXPECT_EQ(change->listenPort, 443);
  EXPECT_TRUE(change->peers.empty());
}

TEST(DeviceChanges, RejectsKeysThatDoNotParse) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    std::string want;  // empty: no error
  } cases[] = {
      {"server key", [](Config& c) { c.server.privateKey = "c2hvcnQ="; }, "server private key: not a WireGuard key"},
      {"peer key", [](Config& c) { c.peers[1].publicKey = "not base64!"; }, "peer bob: not a WireGuard key"},
      {"peer preshared key", [](Config& c) { c.peers[0].presharedKey = fakeKey(5) + "A"; },
       "peer alice preshared key: not a WireGuard key"},
      // A disabled peer is not wanted, so its keys are never read.
      {"disabled peer's key", [](Config& c) { c.peers[2].publicKey = "garbage"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = baseConfig();
    c.edit(cfg);
    // Diffing against an empty device makes every wanted peer's keys be parsed.
    auto change = deviceChanges(cfg, WgDevice{});
    if (c.want.empty()) {
      EXPECT_TRUE(change.has_value()) << change.error().message();
    } else {
      ASSERT_FALSE(change.has_value());
      EXPECT_EQ(change.error().message(), c.want);
    }
  }
}

TEST(SameIPNets, ComparesAsSetsOfCanonicalNetworks) {
  struct Case {
    const char* name;
    std::vector<std::string_view> a, b;
    bool same;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"order ignored", {"10.8.0.2/32", "fd00::2/128"}, {"fd00::2/128", "10.8.0.2/32"}, true},
      {"IPv4-mapped form", {"::ffff:10.8.0.2/128"}, {"10.8.0.2/32"}, true},
      {"different length", {"10.8.0.2/32"}, {"10.8.0.2/32", "fd00::2/128"}, false},
      {"different prefix length", {"10.8.0.2/32"}, {"10.8.0.2/31"}, false},
      {"different address", {"10.8.0.2/32"}, {"10.8.0.3/32"}, false},
      {"duplicates are counted", {"10.8.0.2/32", "10.8.0.2/32"}, {"10.8.0.2/32", "10.8.0.3/32"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking both argument orders shows the comparison is symmetric; the duplicates case shows
    // entries are counted as a multiset, not a set.
    EXPECT_EQ(sameIPNets(pfxs(c.a), pfxs(c.b)), c.same);
    EXPECT_EQ(sameIPNets(pfxs(c.b), pfxs(c.a)), c.same);
  }
}

}  // namespace
}  // namespace tq
