// The rule plan of the firewall table, checked as data: which rules exist
// for a configuration, in which chain and order, and the exact bytes every
// comparison uses.
#include "net/firewall_plan.h"
#include "support/net_fixtures.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tq {
namespace {

using testing::firewallServerConfig;

using Plan = std::vector<std::pair<std::string, std::string>>;  // chain, describe(rule)

IPPrefix prefix(std::string_view text) {
  std::optional<IPPrefix> p = IPPrefix::parse(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(IPPrefix(IPAddr::v4(0), 0));
}

// Pairs each rule's chain with its describe() text and keeps the rule order, so a plan compares by
// chain, order and exact expression bytes in one equality check.
Plan render(const std::vector<FwRule>& rules) {
  Plan out;
  for (const FwRule& r : rules) out.emplace_back(r.chain, describe(r));
  return out;
}

// Interface names as compared: 16 bytes, zero-padded.
const std::string kIifWg0 = "meta iifname | cmp == 77673000000000000000000000000000";
// Expected match strings for the interface names are built once and spliced into the longer rule
// texts below.
const std::string kOifWg0 = "meta oifname | cmp == 77673000000000000000000000000000";
const std::string kOifEth0 = "meta oifname | cmp == 65746830000000000000000000000000";
const std::string kOifEth1 = "meta oifname | cmp == 65746831000000000000000000000000";

// l4proto 11 is protocol 17, UDP; the two bytes at transport offset 2 are the UDP destination port
// in network byte order.
const std::string kUdp51820 = "meta l4proto | cmp == 11 | payload transport 2 2 | cmp == ca6c | accept";
const std::string kDropLan1 = kIifWg0 +
                              " | meta nfproto | cmp == 02 | payload network 16 4"
                              " | bitwise & ffffff00 ^ 00000000 | cmp == c0a80100 | drop";
const std::string kDropLan2 = kIifWg0 +
                              " | meta nfproto | cmp == 02 | payload network 16 4"
                              " | bitwise & ffff0000 ^ 00000000 | cmp == 0a000000 | drop";
// Traffic from the tunnel that no earlier forward rule stopped is accepted.
const std::string kFromWgAccept = kIifWg0 + " | accept";
// ct state bits are in host byte order: established (2) | related (4).
const std::string kCtMask = std::endian::native == std::endian::little ? "06000000" : "00000006";
// The cmp != 0 after the mask makes the rule match when either state bit is set, not only when
// both are.
const std::string kEstablished =
    kOifWg0 + " | ct state | bitwise & " + kCtMask + " ^ 00000000 | cmp != 00000000 | accept";
const std::string kMasq4 =
    "meta nfproto | cmp == 02 | payload network 12 4 | bitwise & ffffff00 ^ 00000000 | cmp == 0a080000 | " +
    kOifEth0 + " | masquerade";
// nfproto 0a is IPv6; offset 8 of the IPv6 header is the source address, masked to 64 bits, then
// matched against the IPv6 uplink.
const std::string kMasq6 =
    "meta nfproto | cmp == 0a | payload network 8 16"
    " | bitwise & ffffffffffffffff0000000000000000 ^ 00000000000000000000000000000000"
    " | cmp == fd1105ee0badc0de0000000000000000 | " +
    kOifEth1 + " | masquerade";

// The forward chain keeps a fixed order: tunnel-to-tunnel verdict, LAN drops, accept from the
// tunnel, then established or related traffic back to it. Each switch removes or changes only its
// own rules.
TEST(FirewallRules, FollowTheConfiguration) {
  // The LAN networks come as the uplink's interface networks; host bits set
  // on purpose, the rules compare with the network address.
  const std::vector<IPPrefix> lan = {prefix("192.168.1.10/24"), prefix("10.0.5.2/16")};
  // u4 and u6 are the IPv4 and IPv6 uplink names passed to firewallRules, with an empty name
  // meaning none. lan is the network list and want is the full expected plan.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string u4, u6;
    std::vector<IPPrefix> lan;
    Plan want;
  };
  // Only the first three cases pass LAN networks. All others pass an empty list, so their plans
  // never contain LAN drops.
  const Case cases[] = {
      {"defaults",
       [](Config&) {},
       "eth0",
       "",
       lan,
       {{"input", kUdp51820},
        {"forward", kIifWg0 + " | " + kOifWg0 + " | accept"},
        {"forward", kDropLan1},
        {"forward", kDropLan2},
        {"forward", kFromWgAccept},
        {"forward", kEstablished},
        {"postrouting", kMasq4}}},
      {"no peer-to-peer: the first forward rule drops",
       [](Config& c) { c.server.peerToPeer = false; },
       "eth0",
       "",
       lan,
       {{"input", kUdp51820},
        {"forward", kIifWg0 + " | " + kOifWg0 + " | drop"},
        {"forward", kDropLan1},
        {"forward", kDropLan2},
        {"forward", kFromWgAccept},
        {"forward", kEstablished},
        {"postrouting", kMasq4}}},
      {"LAN access: no LAN drops",
       [](Config& c) { c.server.lanAccess = true; },
       "eth0",
       "",
       lan,
       {{"input", kUdp51820},
        {"forward", kIifWg0 + " | " + kOifWg0 + " | accept"},
        {"forward", kFromWgAccept},
        {"forward", kEstablished},
        {"postrouting", kMasq4}}},
      {"uplink with only public addresses: no LAN drops",
       [](Config&) {},
       "eth0",
       "",
       {},
       {{"input", kUdp51820},
        {"forward", kIifWg0 + " | " + kOifWg0 + " | accept"},
        {"forward", kFromWgAccept},
        {"forward", kEstablished},
        {"postrouting", kMasq4}}},
      {"port closed: no input rules",
       [](Config& c) { c.server.openPort = false; },
       "eth0",
       "",
       {},
       {{"forward", kIifWg0 + " | " + kOifWg0 + " | accept"},
        {"forward", kFromWgAccept},
        {"forward", kEstablished},
        {"postrouting", kMasq4}}},
      {"no NAT: no postrouting rules, even with IPv6",
       [](Config& c) {
         // Turning NAT off must also suppress the IPv6 masquerade that the following line would
         // otherwise add.
         c.server.nat = false;
         c.server.ipv6Enabled = true;
       },
       "eth0",
       "eth1",
       {},
       {{"input", kUdp51820},
        {"forward", kIifWg0 + " | " + kOifWg0 + " | accept"},
        {"forward", kFromWgAccept},
        {"forward", kEstablished}}},
      {"IPv6 with an IPv6 uplink: masquerade for both families",
       [](Config& c) { c.server.ipv6Enabled = true; },
       "eth0",
       "eth1",
       {},
       {{"input", kUdp51820},
        {"forward", kIifWg0 + " | " + kOifWg0 + " | accept"},
        {"forward", kFromWgAccept},
        {"forward", kEstablished},
        {"postrouting", kMasq4},
        {"postrouting", kMasq6}}},
      {"IPv6 off: an IPv6 uplink is ignored",
       [](Config&) {},
       "eth0",
       "eth1",
       {},
       {{"input", kUdp51820},
        {"forward", kIifWg0 + " | " + kOifWg0 + " | accept"},
        {"forward", kFromWgAccept},
        {"forward", kEstablished},
        {"postrouting", kMasq4}}},
      {"no IPv4 uplink: only the IPv6 masquerade",
       [](Config& c) { c.server.ipv6Enabled = true; },
       "",
       "eth1",
       {},
       {{"input", kUdp51820},
        {"forward", kIifWg0 + " | " + kOifWg0 + " | accept"},
        {"forward", kFromWgAccept},
        {"forward", kEstablished},
        {"postrouting", kMasq6}}},
  };
  // SCOPED_TRACE puts the case name on every failure inside this loop iteration.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh fixture config per case keeps one case's change from leaking into the next.
    Config cfg = firewallServerConfig();
    tc.change(cfg);
    Result<std::vector<FwRule>> rules = firewallRules(cfg, tc.u4, tc.u6, tc.lan);
    // ASSERT stops the case before dereferencing a failed result.
    ASSERT_TRUE(rules) << rules.error().message();
    EXPECT_EQ(render(*rules), tc.want);
  }
}

// The tunnel name is 18 bytes and the uplink name 15, so one is truncated and the other
// zero-padded.
TEST(FirewallRules, UseInterfaceNamesAsGiven) {
  // A configured uplink that does not exist (yet) still gets its rule, and
  // names too long for the kernel are compared by their first 16 bytes.
  Config cfg = firewallServerConfig();
  cfg.server.interface = "tunnel-interface-0";
  Result<std::vector<FwRule>> rules = firewallRules(cfg, "missing-uplink0", "", {});
  ASSERT_TRUE(rules) << rules.error().message();
  // Five rules, because no LAN networks are given: input, tunnel-to-tunnel, accept from tunnel,
  // established, and masquerade.
  ASSERT_EQ(rules->size(), 5u);
  const std::vector<uint8_t> wg(cfg.server.interface.begin(), cfg.server.interface.begin() + 16);
  // Rule 1 is the tunnel-to-tunnel forward rule. Expressions 1 and 3 are the cmps after its
  // iifname and oifname metas, so both must hold the 16-byte prefix.
  EXPECT_EQ(std::get<FwCmp>(rules->at(1).exprs.at(1)).data, wg);
  EXPECT_EQ(std::get<FwCmp>(rules->at(1).exprs.at(3)).data, wg);
  // Fifteen name bytes plus one zero make the full 16.
  const std::vector<uint8_t> uplink = {'m', 'i', 's', 's', 'i', 'n', 'g', '-', 'u', 'p', 'l', 'i', 'n', 'k', '0', 0};
  const FwRule& masq = rules->back();
  EXPECT_EQ(masq.chain, "postrouting");
  // In the masquerade rule, nfproto meta and cmp, payload, bitwise and cmp take indices 0 to 4.
  // The oifname meta is therefore at 5 and its cmp at 6.
  EXPECT_EQ(std::get<FwMeta>(masq.exprs.at(5)).key, FwMetaKey::OifName);
  EXPECT_EQ(std::get<FwCmp>(masq.exprs.at(6)).data, uplink);
}

// Bad fields are reported as errors from firewallRules itself, with these exact messages, instead
// of producing rules.
TEST(FirewallRules, RefuseWhatValidationWouldReject) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"port 0 with the port open", [](Config& c) { c.server.listenPort = 0; },
       "server listen port 0 is out of range"},
      {"port above 65535", [](Config& c) { c.server.listenPort = 65536; },
       "server listen port 65536 is out of range"},
      {"IPv4 network that does not parse", [](Config& c) { c.server.ipv4 = "10.8.0.0"; },
       "server ipv4 network \"10.8.0.0\" is not valid"},
      {"IPv6 network in the IPv4 field", [](Config& c) { c.server.ipv4 = "fd00::/64"; },
       "server ipv4 network \"fd00::/64\" is not valid"},
      {"IPv6 network that does not parse",
       [](Config& c) {
         // The IPv6 network is only checked when IPv6 is on and the loop below supplies the eth1
         // uplink.
         c.server.ipv6Enabled = true;
         c.server.ipv6 = "fd00::/129";
       },
       "server ipv6 network \"fd00::/129\" is not valid"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = firewallServerConfig();
    tc.change(cfg);
    // Both uplinks are given so that every field a rule could use gets validated.
    Result<std::vector<FwRule>> rules = firewallRules(cfg, "eth0", "eth1", {});
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), tc.want);
  }

  // What a rule does not use is not checked: a closed port may be 0, and
  // the IPv6 network only matters with IPv6 on and an IPv6 uplink.
  Config cfg = firewallServerConfig();
  // With the port closed there is no input rule, so port 0 is accepted.
  cfg.server.openPort = false;
  cfg.server.listenPort = 0;
  cfg.server.ipv6 = "junk";
  EXPECT_TRUE(firewallRules(cfg, "eth0", "eth1", {}));
  // IPv6 on but no IPv6 uplink: no IPv6 masquerade is built, so the junk network is still never
  // parsed.
  cfg.server.ipv6Enabled = true;
  EXPECT_TRUE(firewallRules(cfg, "eth0", "", {}));
}

// Names are always exactly 16 bytes: shorter ones are zero-padded, a 16-byte name has no
// terminator, and longer ones are cut to their first 16.
TEST(FirewallRules, InterfaceNameBytes) {
  struct Case {
    std::string name;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"", std::vector<uint8_t>(16, 0)},
      {"wg0", {'w', 'g', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // 15 bytes: the longest name the kernel stores, one terminating zero.
      {"abcdefghijklmno", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 0}},
      {"abcdefghijklmnop", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}},
      {"abcdefghijklmnopqrstuvwxyz",
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ifNameBytes(tc.name), tc.want);
  }
}

// Source matches read offset 12 for IPv4 and 8 for IPv6, destination matches offset 16 and 24.
// nfproto 02 is IPv4 and 0a is IPv6.
TEST(FirewallRules, AddrMatch) {
  struct Case {
    const char* net;
    bool source;
    std::string want;
  };
  const Case cases[] = {
      {"10.8.0.0/24", true,
       "meta nfproto | cmp == 02 | payload network 12 4 | bitwise & ffffff00 ^ 00000000 | cmp == 0a080000"},
      {"10.8.0.0/24", false,
       "meta nfproto | cmp == 02 | payload network 16 4 | bitwise & ffffff00 ^ 00000000 | cmp == 0a080000"},
      // Host bits are cleared; a mask that ends inside a byte.
      {"172.16.77.9/20", false,
       "meta nfproto | cmp == 02 | payload network 16 4 | bitwise & fffff000 ^ 00000000 | cmp == ac104000"},
      {"192.0.2.7/32", true,
       "meta nfproto | cmp == 02 | payload network 12 4 | bitwise & ffffffff ^ 00000000 | cmp == c0000207"},
      {"0.0.0.0/0", true,
       "meta nfproto | cmp == 02 | payload network 12 4 | bitwise & 00000000 ^ 00000000 | cmp == 00000000"},
      {"fd11:5ee:bad:c0de::/64", true,
       "meta nfproto | cmp == 0a | payload network 8 16"
       " | bitwise & ffffffffffffffff0000000000000000 ^ 00000000000000000000000000000000"
       " | cmp == fd1105ee0badc0de0000000000000000"},
      {"2001:db8:abcd:12ff::1/61", false,
       "meta nfproto | cmp == 0a | payload network 24 16"
       " | bitwise & fffffffffffffff80000000000000000 ^ 00000000000000000000000000000000"
       " | cmp == 20010db8abcd12f80000000000000000"},
      {"2001:db8::1/128", false,
       "meta nfproto | cmp == 0a | payload network 24 16"
       " | bitwise & ffffffffffffffffffffffffffffffff ^ 00000000000000000000000000000000"
       " | cmp == 20010db8000000000000000000000001"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.net) + (tc.source ? " source" : " destination"));
    // The chain name "x" is arbitrary, because describe's text holds only the expressions.
    EXPECT_EQ(describe(FwRule{"x", addrMatch(prefix(tc.net), tc.source)}), tc.want);
  }
}

}  // namespace
}  // namespace tq
