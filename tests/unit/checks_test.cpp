// The health list against a private network namespace, with the sysctl
// values either from files in a temporary folder or from the namespace's
// own /proc/sys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "net/checks.h"
#include "support/netns.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

// Runs each test inside the private network namespace set up by NetnsTest, with a fresh temporary
// folder that the checks read sysctl values from and a config whose server interface name is
// fixed.
class ChecksTest : public testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // A skipped or failed namespace setup leaves root_ empty, so TearDown then removes nothing.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "tq-sysctl-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so the template must be a mutable
    // string and is copied into root_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    cfg.server.interface = "tqwg";
  }

  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
    NetnsTest::TearDown();
  }

  // Writes a value under the fake /proc/sys ("net/ipv4/ip_forward").
  void sysctl(const std::string& rel, const std::string& value) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any check reads the file; the value is written as given, so tests control trailing newlines
    // and spaces.
    std::ofstream(p) << value;
  }

  std::vector<Check> checks(const std::string& u4, const std::string& u6) {
    // An empty uplink name means no uplink is known, which the checks treat as no default route.
    return healthChecksForTest(cfg, u4, u6, root_);
  }

  static std::vector<std::string> names(const std::vector<Check>& cs) {
    std::vector<std::string> out;
    for (const Check& c : cs) out.push_back(c.Name);
    return out;
  }

  // Returns the first check with exactly that name, or nothing when it is absent, so tests can
  // tell a missing check from a failing one.
  static std::optional<Check> find(const std::vector<Check>& cs, const std::string& name) {
    for (const Check& c : cs) {
      if (c.Name == name) return c;
    }
    return std::nullopt;
  }

  Config cfg;
  std::string root_;
};

TEST_F(ChecksTest, WhichChecksAppearAndInWhatOrder) {
  // The announcements check reads the uplink's accept_ra, so a veth pair provides a real up0 and
  // the file below sets its value to 2.
  ASSERT_EQ(sh("ip link add up0 type veth peer name up1"), 0);
  sysctl("net/ipv6/conf/up0/accept_ra", "2\n");
  struct Case {
    const char* name;
    bool ipv6;
    const char* fwd6;  // all/forwarding
    const char* u4;
    const char* u6;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"everything", true, "1", "up0", "up0",
       {"WireGuard interface", "IPv4 forwarding", "IPv6 forwarding", "IPv6 router announcements", "nftables rules",
        "IPv4 uplink", "Public IPv4", "IPv6 uplink", "Public IPv6"}},
      {"IPv6 off, no uplinks", false, "0", "", "",
       {"WireGuard interface", "IPv4 forwarding", "nftables rules", "IPv4 uplink"}},
      // The announcements check follows forwarding, not the IPv6 switch.
      {"IPv6 off but forwarding on", false, "1", "up0", "",
       {"WireGuard interface", "IPv4 forwarding", "IPv6 router announcements", "nftables rules", "IPv4 uplink",
        "Public IPv4"}},
      {"IPv6 on, forwarding off, no IPv6 uplink", true, "0", "up0", "",
       {"WireGuard interface", "IPv4 forwarding", "IPv6 forwarding", "nftables rules", "IPv4 uplink", "Public IPv4",
        "IPv6 uplink"}},
  };
  // Cases share one folder but each rewrites all/forwarding, so no case depends on the one before
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.server.ipv6Enabled = c.ipv6;
    sysctl("net/ipv6/conf/all/forwarding", c.fwd6);
    EXPECT_EQ(names(checks(c.u4, c.u6)), c.want);
  }
}

TEST_F(ChecksTest, WireGuardInterfaceState) {
  // The interface check is always first; its detail moves from missing to down to up as a veth
  // with the configured name is created and then raised.
  EXPECT_EQ(checks("", "")[0], (Check{"WireGuard interface", false, "tqwg does not exist"}));
  ASSERT_EQ(sh("ip link add tqwg type veth peer name tqwg1"), 0);
  EXPECT_EQ(checks("", "")[0], (Check{"WireGuard interface", false, "tqwg is down"}));
  ASSERT_EQ(sh("ip link set tqwg up"), 0);
  EXPECT_EQ(checks("", "")[0], (Check{"WireGuard interface", true, "tqwg is up"}));
}

TEST_F(ChecksTest, ForwardingValues) {
  cfg.server.ipv6Enabled = true;
  struct Case {
    std::optional<std::string> file;  // nothing: no file
    bool ok;
    const char* shown;
  };
  // Surrounding white space is trimmed before comparing, only exactly 1 passes, and a missing file
  // shows as an empty value and fails.
  const Case cases[] = {
      {"1\n", true, "1"}, {" 1 \n", true, "1"}, {"0\n", false, "0"}, {"2", false, "2"}, {std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    // Deleting the net folder clears both files from the previous case, so the case without a file
    // really has none.
    fs::remove_all(root_ + "/net");
    if (c.file) {
      sysctl("net/ipv4/ip_forward", *c.file);
      sysctl("net/ipv6/conf/all/forwarding", *c.file);
    }
    const std::vector<Check> cs = checks("", "");
    EXPECT_EQ(find(cs, "IPv4 forwarding"), (Check{"IPv4 forwarding", c.ok, std::string("net.ipv4.ip_forward=") + c.shown}));
    EXPECT_EQ(find(cs, "IPv6 forwarding"),
              (Check{"IPv6 forwarding", c.ok, std::string("net.ipv6.conf.all.forwarding=") + c.shown}));
  }
}

TEST_F(ChecksTest, RouterAnnouncementsOnTheUplink) {
  const std::string advice = ": IPv6 from router announcements stops working; run TARNQUILL update";
  sysctl("net/ipv6/conf/all/forwarding", "1\n");
  sysctl("net/ipv6/conf/eth0/accept_ra", "1\n");
  sysctl("net/ipv6/conf/eth1/accept_ra", "2\n");
  sysctl("net/ipv6/conf/eth2/accept_ra", "\n");
  struct Case {
    const char* u4;
    const char* u6;
    std::optional<Check> want;
  };
  // accept_ra of 2 passes and 1 fails with advice; the IPv6 uplink is used when given, otherwise
  // the IPv4 one; the check is left out when no name is known, the value is empty or unreadable,
  // or the name is not a plain interface name.
  const Case cases[] = {
      {"eth0", "", Check{"IPv6 router announcements", false, "net.ipv6.conf.eth0.accept_ra=1" + advice}},
      {"eth1", "", Check{"IPv6 router announcements", true, "net.ipv6.conf.eth1.accept_ra=2"}},
      // The IPv6 uplink is the one that takes announcements.
      {"eth0", "eth1", Check{"IPv6 router announcements", true, "net.ipv6.conf.eth1.accept_ra=2"}},
      {"eth1", "eth0", Check{"IPv6 router announcements", false, "net.ipv6.conf.eth0.accept_ra=1" + advice}},
      {"", "", std::nullopt},          // no uplink known
      {"eth2", "", std::nullopt},      // empty value
      {"eth3", "", std::nullopt},      // no such file
      {"../all", "", std::nullopt},    // not an interface name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.u4) + "/" + c.u6);
    EXPECT_EQ(find(checks(c.u4, c.u6), "IPv6 router announcements"), c.want);
  }
  // With IPv6 forwarding off the check disappears, even for an uplink whose value would fail.
  sysctl("net/ipv6/conf/all/forwarding", "0\n");
  EXPECT_EQ(find(checks("eth0", ""), "IPv6 router announcements"), std::nullopt);
}

// Without the test root the real /proc/sys is read; in the namespace it is
// the namespace's own.
TEST_F(ChecksTest, ReadsTheNamespacesProcSys) {
  // Each write changes only the namespace's copy, and healthChecks without a root must see it; the
  // loop ends on 0, which the readSysctl line below expects.
  for (const char* v : {"1", "0"}) {
    SCOPED_TRACE(v);
    ASSERT_EQ(sh(std::string("sysctl -w net.ipv4.ip_forward=") + v), 0);
    const std::vector<Check> cs = healthChecks(cfg, "", "");
    EXPECT_EQ(find(cs, "IPv4 forwarding"),
              (Check{"IPv4 forwarding", std::string(v) == "1", std::string("net.ipv4.ip_forward=") + v}));
  }
  EXPECT_EQ(readSysctl("/proc/sys/net/ipv4/ip_forward"), "0");
  // A missing file reads as an empty string rather than an error.
  EXPECT_EQ(readSysctl(root_ + "/nosuch"), "");
}

TEST_F(ChecksTest, UplinksAndTheirPublicAddresses) {
  cfg.server.ipv6Enabled = true;
  ASSERT_EQ(sh("ip link add up0 type veth peer name up1 && ip link set up0 up && ip link set up1 up"), 0);
  ASSERT_EQ(sh("ip addr add 192.168.1.10/24 dev up0"), 0);
  // nodad skips duplicate address detection, so the address is usable at once instead of
  // tentative.
  ASSERT_EQ(sh("ip addr add 2001:db8::5/64 dev up0 nodad"), 0);

  std::vector<Check> cs = checks("up0", "up0");
  EXPECT_EQ(find(cs, "IPv4 uplink"), (Check{"IPv4 uplink", true, "via up0"}));
  EXPECT_EQ(find(cs, "Public IPv4"), (Check{"Public IPv4", true, "192.168.1.10 (private, behind NAT)"}));
  EXPECT_EQ(find(cs, "IPv6 uplink"), (Check{"IPv6 uplink", true, "via up0"}));
  EXPECT_EQ(find(cs, "Public IPv6"), (Check{"Public IPv6", true, "2001:db8::5"}));

  // With no uplink names both uplink checks fail, and the public address checks are left out
  // entirely.
  cs = checks("", "");
  EXPECT_EQ(find(cs, "IPv4 uplink"), (Check{"IPv4 uplink", false, "no default route found"}));
  EXPECT_EQ(find(cs, "IPv6 uplink"), (Check{"IPv6 uplink", false, "no default route found"}));
  EXPECT_EQ(find(cs, "Public IPv4"), std::nullopt);
  EXPECT_EQ(find(cs, "Public IPv6"), std::nullopt);

  // A configured uplink is taken on trust; its address check tells.
  cs = checks("nosuch0", "");
  EXPECT_EQ(find(cs, "IPv4 uplink"), (Check{"IPv4 uplink", true, "via nosuch0"}));
  EXPECT_EQ(find(cs, "Public IPv4"), (Check{"Public IPv4", false, "nosuch0 not found"}));
}

TEST_F(ChecksTest, PublicAddressChoice) {
  ASSERT_EQ(sh("ip link add up0 type veth peer name up1 && ip link set up0 up && ip link set up1 up"), 0);
  struct Case {
    const char* name;
    std::vector<std::string> addrs;  // added to up0 in this order
    bool ipv6;
    bool ok;
    const char* detail;
  };
  // The first public address on the link wins regardless of order; failing that, the first private
  // one is shown with a NAT note; link-local addresses never count, and the family must match the
  // one asked for.
  const std::vector<Case> cases = {
      {"private only", {"192.168.1.10/24"}, false, true, "192.168.1.10 (private, behind NAT)"},
      {"public wins even when later", {"10.0.0.2/8", "172.16.0.3/12", "203.0.113.5/24"}, false, true, "203.0.113.5"},
      {"first private of several", {"172.16.0.3/12", "10.0.0.2/8"}, false, true, "172.16.0.3 (private, behind NAT)"},
      {"shared space counts as public", {"100.64.3.4/10"}, false, true, "100.64.3.4"},
      {"link-local is no address", {"169.254.1.1/16"}, false, false, "no address on up0"},
      {"none", {}, false, false, "no address on up0"},
      {"IPv6 ULA is private", {"fd00::5/64"}, true, true, "fd00::5 (private, behind NAT)"},
      {"IPv6 global", {"fd00::5/64", "2001:db8::5/64"}, true, true, "2001:db8::5"},
      {"IPv6 link-local only", {"fe80::5/64"}, true, false, "no address on up0"},
      {"IPv4 address for IPv6", {"203.0.113.5/24"}, true, false, "no address on up0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flushing between cases keeps addresses from earlier cases out of the choice.
    ASSERT_EQ(sh("ip addr flush dev up0"), 0);
    for (const std::string& a : c.addrs) {
      // Only IPv6 addresses, recognised by a colon, get nodad.
      ASSERT_EQ(sh("ip addr add " + a + " dev up0" + (a.find(':') != std::string::npos ? " nodad" : "")), 0) << a;
    }
    EXPECT_EQ(publicAddr("up0", c.ipv6), (std::pair<bool, std::string>{c.ok, c.detail}));
  }
  // An unknown interface gets a not-found detail, distinct from the detail for an existing link
  // without addresses.
  EXPECT_EQ(publicAddr("nosuch0", false), (std::pair<bool, std::string>{false, "nosuch0 not found"}));
}

}  // namespace
}  // namespace tq
