// The firewall table in a real kernel, inside a private network namespace:
// what nft reads back after applyFirewall for each configuration,
// replacing and removing the table, and a refused commit.
#include "net/firewall.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "net/uplink.h"
#include "support/net_fixtures.h"
#include "support/netns.h"

namespace tq {
namespace {

using testing::firewallServerConfig;

IPPrefix prefix(std::string_view text) { return IPPrefix::parse(text).value(); }

const std::vector<IPPrefix> kLan = {prefix("192.168.1.0/24"), prefix("10.0.0.0/16")};

// The table as nft prints it for the defaults with uplink eth0 and two LAN
// networks.
const std::string kDefaultTable = R"(table inet TARNQUILL {
	chain input {
		type filter hook input priority filter; policy accept;
		udp dport 51820 accept
	}

	chain forward {
		type filter hook forward priority filter; policy accept;
		iifname "wg0" oifname "wg0" accept
		iifname "wg0" ip daddr 192.168.1.0/24 drop
		iifname "wg0" ip daddr 10.0.0.0/16 drop
		iifname "wg0" accept
		oifname "wg0" ct state established,related accept
	}

	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
		ip saddr 10.8.0.0/24 oifname "eth0" masquerade
	}
}
)";

class FirewallKernelTest : public testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (sh("nft list tables") != 0) GTEST_SKIP() << "nft does not work here";
  }

  static std::string table() { return output("nft list table inet TARNQUILL 2>&1"); }

  static void apply(const Config& cfg, const std::string& u4, const std::string& u6,
                    const std::vector<IPPrefix>& lan) {
    Status s = applyFirewall(cfg, u4, u6, lan);
    ASSERT_TRUE(s) << s.error().message();
  }
};

// The table as nft prints it, from the rule lines of each chain.
std::string nftTable(const std::vector<std::string>& input, const std::vector<std::string>& forward,
                     const std::vector<std::string>& postrouting) {
  auto chain = [](const std::string& name, const std::string& head, const std::vector<std::string>& rules) {
    std::string text = "\tchain " + name + " {\n\t\t" + head + "\n";
    for (const std::string& r : rules) text += "\t\t" + r + "\n";
    return text + "\t}\n";
  };
  return "table inet TARNQUILL {\n" +
         chain("input", "type filter hook input priority filter; policy accept;", input) + "\n" +
         chain("forward", "type filter hook forward priority filter; policy accept;", forward) + "\n" +
         chain("postrouting", "type nat hook postrouting priority srcnat; policy accept;", postrouting) + "}\n";
}

TEST_F(FirewallKernelTest, EveryConfigurationAsTheKernelPrintsIt) {
  // The LAN networks come from the uplink's addresses, as Apply takes them:
  // eth0 has two private networks, its peer eth2 only a public one.
  ASSERT_EQ(sh("ip link add eth0 type veth peer name eth2 && ip addr add 192.168.1.10/24 dev eth0 && "
               "ip addr add 10.0.5.2/16 dev eth0 && ip addr add 198.51.100.7/24 dev eth2"),
            0);
  const std::string udp = "udp dport 51820 accept";
  const std::string p2pAccept = R"(iifname "wg0" oifname "wg0" accept)";
  const std::string p2pDrop = R"(iifname "wg0" oifname "wg0" drop)";
  const std::string lan1 = R"(iifname "wg0" ip daddr 192.168.1.0/24 drop)";
  const std::string lan2 = R"(iifname "wg0" ip daddr 10.0.0.0/16 drop)";
  const std::string fromWg = R"(iifname "wg0" accept)";
  const std::string toWg = R"(oifname "wg0" ct state established,related accept)";
  auto masq4 = [](const std::string& u4) { return R"(ip saddr 10.8.0.0/24 oifname ")" + u4 + R"(" masquerade)"; };
  const std::string masq6 = R"(ip6 saddr fd11:5ee:bad:c0de::/64 oifname "eth1" masquerade)";

  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string u4, u6;
    std::string want;
  };
  const Case cases[] = {
      {"defaults with a LAN uplink", [](Config&) {}, "eth0", "", kDefaultTable},
      {"no peer-to-peer: the first forward rule drops",
       [](Config& c) { c.server.peerToPeer = false; },
       "eth0",
       "",
       nftTable({udp}, {p2pDrop, lan1, lan2, fromWg, toWg}, {masq4("eth0")})},
      {"LAN access: no LAN drops",
       [](Config& c) { c.server.lanAccess = true; },
       "eth0",
       "",
       nftTable({udp}, {p2pAccept, fromWg, toWg}, {masq4("eth0")})},
      {"uplink with only a public address: no LAN drops",
       [](Config&) {},
       "eth2",
       "",
       nftTable({udp}, {p2pAccept, fromWg, toWg}, {masq4("eth2")})},
      {"port closed: input chain without rules",
       [](Config& c) { c.server.openPort = false; },
       "eth0",
       "",
       nftTable({}, {p2pAccept, lan1, lan2, fromWg, toWg}, {masq4("eth0")})},
      {"no NAT: postrouting chain without rules, IPv6 included",
       [](Config& c) {
         c.server.nat = false;
         c.server.ipv6Enabled = true;
       },
       "eth0",
       "eth1",
       nftTable({udp}, {p2pAccept, lan1, lan2, fromWg, toWg}, {})},
      {"IPv6 with an IPv6 uplink: masquerade for both families",
       [](Config& c) { c.server.ipv6Enabled = true; },
       "eth0",
       "eth1",
       nftTable({udp}, {p2pAccept, lan1, lan2, fromWg, toWg}, {masq4("eth0"), masq6})},
      {"IPv6 without an IPv6 uplink: IPv4 masquerade only",
       [](Config& c) { c.server.ipv6Enabled = true; },
       "eth0",
       "",
       nftTable({udp}, {p2pAccept, lan1, lan2, fromWg, toWg}, {masq4("eth0")})},
      {"IPv6 off: an IPv6 uplink is ignored",
       [](Config&) {},
       "eth0",
       "eth1",
       nftTable({udp}, {p2pAccept, lan1, lan2, fromWg, toWg}, {masq4("eth0")})},
      {"configured uplink that does not exist: still masqueraded, no LAN",
       [](Config&) {},
       "wan9",
       "",
       nftTable({udp}, {p2pAccept, fromWg, toWg}, {masq4("wan9")})},
      {"everything off but NAT, IPv6 on",
       [](Config& c) {
         c.server.ipv6Enabled = true;
         c.server.openPort = false;
         c.server.peerToPeer = false;
         c.server.lanAccess = true;
       },
       "eth0",
       "eth1",
       R"(table inet TARNQUILL {
	chain input {
		type filter hook input priority filter; policy accept;
	}

	chain forward {
		type filter hook forward priority filter; policy accept;
		iifname "wg0" oifname "wg0" drop
		iifname "wg0" accept
		oifname "wg0" ct state established,related accept
	}

	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
		ip saddr 10.8.0.0/24 oifname "eth0" masquerade
		ip6 saddr fd11:5ee:bad:c0de::/64 oifname "eth1" masquerade
	}
}
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a table; replacing one is tested below.
    sh("nft delete table inet TARNQUILL");
    Config cfg = firewallServerConfig();
    c.change(cfg);
    // The uplinks as Apply finds them: configured, since the namespace has
    // no route to detect one from; an empty name stays empty.
    cfg.server.uplinkV4 = c.u4;
    cfg.server.uplinkV6 = c.u6;
    const std::string u4 = uplink(cfg, false);
    ASSERT_NO_FATAL_FAILURE(apply(cfg, u4, uplink(cfg, true), lanNetworks(u4)));
    EXPECT_EQ(table(), c.want);
  }
}

TEST_F(FirewallKernelTest, ApplyReplacesEveryRule) {
  apply(firewallServerConfig(), "eth0", "", kLan);
  // A rule added by hand, and a changed configuration: the next apply leaves
  // exactly the new plan, without duplicates.
  ASSERT_EQ(sh("nft add rule inet TARNQUILL forward tcp dport 22 drop"), 0);
  ASSERT_NE(table().find("tcp dport 22 drop"), std::string::npos);

  Config cfg = firewallServerConfig();
  cfg.server.nat = false;
  cfg.server.interface = "wg7";
  apply(cfg, "eth0", "", {prefix("172.16.0.0/12")});
  EXPECT_EQ(table(), R"(table inet TARNQUILL {
	chain input {
		type filter hook input priority filter; policy accept;
		udp dport 51820 accept
	}

	chain forward {
		type filter hook forward priority filter; policy accept;
		iifname "wg7" oifname "wg7" accept
		iifname "wg7" ip daddr 172.16.0.0/12 drop
		iifname "wg7" accept
		oifname "wg7" ct state established,related accept
	}

	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
	}
}
)");

  // Applying the same configuration twice gives the same table.
  apply(firewallServerConfig(), "eth0", "", kLan);
  apply(firewallServerConfig(), "eth0", "", kLan);
  EXPECT_EQ(table(), kDefaultTable);
}

TEST_F(FirewallKernelTest, PresentAndRemove) {
  EXPECT_EQ(firewallPresent(), std::make_pair(false, std::string("table inet TARNQUILL missing")));
  Status s = removeFirewall();
  EXPECT_TRUE(s) << s.error().message();

  // Another table of the host is none of ours: listed, never touched.
  ASSERT_EQ(sh("nft add table inet other && nft add table ip TARNQUILL"), 0);
  EXPECT_FALSE(firewallPresent().first);

  apply(firewallServerConfig(), "eth0", "", kLan);
  EXPECT_EQ(firewallPresent(), std::make_pair(true, std::string("table inet TARNQUILL present")));

  s = removeFirewall();
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_EQ(firewallPresent(), std::make_pair(false, std::string("table inet TARNQUILL missing")));
  EXPECT_NE(sh("nft list table inet TARNQUILL"), 0);
  EXPECT_EQ(sh("nft list table inet other"), 0);
  EXPECT_EQ(sh("nft list table ip TARNQUILL"), 0);
}

TEST_F(FirewallKernelTest, RejectedStepIsNamedAndNothingChanges) {
  // A regular chain of the same name made by hand cannot become a base
  // chain: the kernel rejects that one message, so the whole batch, the
  // flush included, is void.
  ASSERT_EQ(sh("nft add table inet TARNQUILL && nft add chain inet TARNQUILL forward && "
               "nft add rule inet TARNQUILL forward tcp dport 22 drop"),
            0);
  const std::string before = table();
  Status s = applyFirewall(firewallServerConfig(), "eth0", "", kLan);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "nftables: add chain forward: Operation not supported");
  EXPECT_EQ(table(), before);
}

// Runs fn in a child process that has given up root (and with it
// CAP_NET_ADMIN); the error text it returned, or "ok".
std::string inUnprivilegedChild(const std::function<Status()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "setresuid failed";
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      Status s = fn();
      text = s ? "ok" : s.error().message();
    }
    const ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST_F(FirewallKernelTest, RefusedCommitKeepsThePreviousTable) {
  apply(firewallServerConfig(), "eth0", "", kLan);

  Config cfg = firewallServerConfig();
  cfg.server.peerToPeer = false;
  EXPECT_EQ(inUnprivilegedChild([&] { return applyFirewall(cfg, "eth1", "", {}); }),
            "nftables: begin transaction: Operation not permitted");
  EXPECT_EQ(table(), kDefaultTable);

  // Without the right to list tables, presence is unknown: reported as
  // missing with the reason, and removal does nothing.
  EXPECT_EQ(inUnprivilegedChild([] {
              auto [present, detail] = firewallPresent();
              return present ? Status{} : fail(Error(detail));
            }),
            "nftables: list tables: Operation not permitted");
  EXPECT_EQ(inUnprivilegedChild([] { return removeFirewall(); }), "ok");
  EXPECT_EQ(table(), kDefaultTable);
}

}  // namespace
}  // namespace tq
