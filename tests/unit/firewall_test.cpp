// The firewall table in a real kernel, inside a private network namespace:
// what nft reads back after applyFirewall, replacing and removing the
// table, and a refused commit.
#include "net/firewall.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/netns.h"

namespace tq {
namespace {

IPPrefix prefix(std::string_view text) { return IPPrefix::parse(text).value(); }

Config serverConfig() {
  Config c;
  c.server.interface = "wg0";
  c.server.listenPort = 51820;
  c.server.ipv4 = "10.8.0.0/24";
  c.server.ipv6 = "fd11:5ee:bad:c0de::/64";
  c.server.nat = true;
  c.server.peerToPeer = true;
  c.server.openPort = true;
  return c;
}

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

TEST_F(FirewallKernelTest, ApplyBuildsChainsAndRules) {
  apply(serverConfig(), "eth0", "", kLan);
  EXPECT_EQ(table(), kDefaultTable);
}

TEST_F(FirewallKernelTest, IPv6MasqueradeAndClosedPort) {
  Config cfg = serverConfig();
  cfg.server.ipv6Enabled = true;
  cfg.server.openPort = false;
  cfg.server.peerToPeer = false;
  cfg.server.lanAccess = true;
  apply(cfg, "eth0", "eth1", kLan);
  EXPECT_EQ(table(), R"(table inet TARNQUILL {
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
)");
}

TEST_F(FirewallKernelTest, ApplyReplacesEveryRule) {
  apply(serverConfig(), "eth0", "", kLan);
  // A rule added by hand, and a changed configuration: the next apply leaves
  // exactly the new plan, without duplicates.
  ASSERT_EQ(sh("nft add rule inet TARNQUILL forward tcp dport 22 drop"), 0);
  ASSERT_NE(table().find("tcp dport 22 drop"), std::string::npos);

  Config cfg = serverConfig();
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
  apply(serverConfig(), "eth0", "", kLan);
  apply(serverConfig(), "eth0", "", kLan);
  EXPECT_EQ(table(), kDefaultTable);
}

TEST_F(FirewallKernelTest, PresentAndRemove) {
  EXPECT_EQ(firewallPresent(), std::make_pair(false, std::string("table inet TARNQUILL missing")));
  Status s = removeFirewall();
  EXPECT_TRUE(s) << s.error().message();

  // Another table of the host is none of ours: listed, never touched.
  ASSERT_EQ(sh("nft add table inet other && nft add table ip TARNQUILL"), 0);
  EXPECT_FALSE(firewallPresent().first);

  apply(serverConfig(), "eth0", "", kLan);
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
  Status s = applyFirewall(serverConfig(), "eth0", "", kLan);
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
  apply(serverConfig(), "eth0", "", kLan);

  Config cfg = serverConfig();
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
