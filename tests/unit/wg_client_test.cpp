// WgClient against a real device. This kernel has no WireGuard module, so
// createLink starts wireguard-go and everything goes through its socket;
// `wg` (which reads the same device on its own) is the independent witness.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/wg_client.h"
#include "net/wg_uapi.h"
#include "support/net_fixtures.h"
#include "support/netns.h"
#include "util/strings.h"

namespace tq {
namespace {

using testing::peerRemoval;
using testing::peerUpdate;

IPPrefix prefix(const char* s) { return IPPrefix::parse(s).value(); }

// A zombie or a gone process both count as ended.
bool processAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class WgClientTest : public testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!uapi::daemonPath()) GTEST_SKIP() << "wireguard-go is not installed";
    // The socket folder is shared by all namespaces: names must be unique
    // across concurrently running test processes.
    static int counter = 0;
    name_ = "tqc" + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    auto c = WgClient::open();
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }

  void TearDown() override {
    if (!name_.empty()) {
      // The link lives in the namespace its daemon was started in.
      sh((otherNs_.empty() ? "" : "ip netns exec " + otherNs_ + " ") + "ip link del " + name_);
      // Deleting its tun link makes wireguard-go exit; a leftover is ours
      // to end, by its id.
      if (pid_ > 0) {
        for (int i = 0; i < 100 && processAlive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(processAlive(pid_)) << "wireguard-go " << name_ << " still running";
        if (processAlive(pid_)) ::kill(pid_, SIGKILL);
      }
      ::unlink(uapi::socketPath(name_).c_str());
    }
    if (!otherNs_.empty()) sh("ip netns del " + otherNs_);
    NetnsTest::TearDown();
  }

  void createDevice() {
    auto st = client_->createLink(name_, 1400);
    ASSERT_TRUE(st) << st.error().message();
    const std::string pid = output("pgrep -f '^wireguard-go " + name_ + "$'");
    pid_ = std::atoi(pid.c_str());
    ASSERT_GT(pid_, 0) << "no wireguard-go process for " << name_;
  }

  // `wg show <name> dump` per peer: public key -> the dump's fields.
  std::map<std::string, std::vector<std::string>> wgDump(std::vector<std::string>* device = nullptr) {
    std::map<std::string, std::vector<std::string>> peers;
    std::istringstream in(output("wg show " + name_ + " dump"));
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      for (auto part : split(line, '\t')) f.emplace_back(part);
      if (first && device != nullptr) *device = f;
      if (!first) peers[f.at(0)] = f;
      first = false;
    }
    return peers;
  }

  // Runs fn on a thread that has entered the named namespace while the
  // rest of the process stays in the test's; fn's text.
  static std::string onThreadIn(const std::string& ns, const std::function<std::string()>& fn) {
    std::string text = "cannot enter " + ns;
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) text = fn();
      if (fd >= 0) ::close(fd);
    });
    t.join();
    return text;
  }

  std::string name_;
  std::string otherNs_;  // a named namespace the test made, if any
  pid_t pid_ = 0;
  std::unique_ptr<WgClient> client_;
};

TEST_F(WgClientTest, CreateLinkFallsBackToWireguardGoWithTheMTU) {
  EXPECT_FALSE(client_->kernelFamilyAvailable());
  ASSERT_NO_FATAL_FAILURE(createDevice());
  EXPECT_TRUE(WgClient::isUserspace(name_));
  EXPECT_NE(output("ip link show " + name_).find("mtu 1400"), std::string::npos);
  auto dev = client_->device(name_);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->name, name_);
  EXPECT_TRUE(dev->peers.empty());

  // The name is taken now: no second daemon, the kernel's EEXIST.
  auto again = client_->createLink(name_, 1400);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST) << again.error().message();
}

TEST_F(WgClientTest, ConfigureReadBackAndIncrementalChanges) {
  ASSERT_NO_FATAL_FAILURE(createDevice());
  const WgKey priv = generatePrivateKey();
  std::vector<WgKey> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(publicKey(generatePrivateKey()).value());
  const WgKey psk = generatePresharedKey();

  WgDeviceChange first;
  first.privateKey = priv;
  first.listenPort = 51888;
  first.peers.push_back(peerUpdate(keys[0], psk, {prefix("10.8.0.2/32"), prefix("fd11:5ee:bad:c0de::a08:2/128")}));
  first.peers.push_back(peerUpdate(keys[1], WgKey{}, {prefix("10.8.0.3/32")}));
  first.peers.push_back(peerUpdate(keys[2], WgKey{}, {prefix("10.8.0.4/32")}));
  auto st = client_->configure(name_, first);
  ASSERT_TRUE(st) << st.error().message();

  auto dev = client_->device(name_);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->privateKey, priv);
  EXPECT_EQ(dev->listenPort, 51888);
  ASSERT_EQ(dev->peers.size(), 3u);

  // wg's view: private key, port; per peer psk and allowed IPs.
  std::vector<std::string> devLine;
  auto dump = wgDump(&devLine);
  ASSERT_GE(devLine.size(), 3u);
  EXPECT_EQ(devLine[0], priv.base64());
  EXPECT_EQ(devLine[2], "51888");
  ASSERT_EQ(dump.size(), 3u);
  for (const WgPeer& p : dev->peers) {
    SCOPED_TRACE(p.publicKey.base64());
    ASSERT_TRUE(dump.contains(p.publicKey.base64()));
    const auto& f = dump[p.publicKey.base64()];
    EXPECT_EQ(f.at(1), p.presharedKey == WgKey{} ? "(none)" : p.presharedKey.base64());
    std::vector<std::string> ips;
    for (const IPPrefix& ip : p.allowedIPs) ips.push_back(ip.str());
    EXPECT_EQ(f.at(3), join(ips, ","));
    EXPECT_EQ(f.at(2), "(none)");
    EXPECT_TRUE(p.endpoint.empty());
  }
  EXPECT_EQ(dump[keys[0].base64()].at(1), psk.base64());

  // Second round: remove one peer, clear a psk and move a network; the
  // untouched peer stays as it was.
  WgDeviceChange second;
  second.peers.push_back(peerRemoval(keys[1]));
  second.peers.push_back(peerUpdate(keys[0], WgKey{}, {prefix("10.8.0.9/32")}));
  st = client_->configure(name_, second);
  ASSERT_TRUE(st) << st.error().message();
  dump = wgDump();
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_FALSE(dump.contains(keys[1].base64()));
  EXPECT_EQ(dump[keys[0].base64()].at(1), "(none)");
  EXPECT_EQ(dump[keys[0].base64()].at(3), "10.8.0.9/32");
  EXPECT_EQ(dump[keys[2].base64()].at(3), "10.8.0.4/32");
}

TEST_F(WgClientTest, PeerAddedByHandIsVisible) {
  ASSERT_NO_FATAL_FAILURE(createDevice());
  const std::string key = publicKey(generatePrivateKey()).value().base64();
  ASSERT_EQ(sh("wg set " + name_ + " peer " + key +
               " allowed-ips 192.0.2.0/24,2001:db8::/64 endpoint [2001:db8::7]:51820 persistent-keepalive 25"),
            0);
  auto dev = client_->device(name_);
  ASSERT_TRUE(dev) << dev.error().message();
  ASSERT_EQ(dev->peers.size(), 1u);
  const WgPeer& p = dev->peers[0];
  EXPECT_EQ(p.publicKey.base64(), key);
  EXPECT_EQ(p.endpoint, "[2001:db8::7]:51820");
  EXPECT_EQ(p.keepalive, 25);
  EXPECT_EQ(p.allowedIPs, (std::vector<IPPrefix>{prefix("192.0.2.0/24"), prefix("2001:db8::/64")}));
  EXPECT_TRUE(p.lastHandshake.isZero());
}

TEST_F(WgClientTest, MissingDeviceFailsWithENODEV) {
  auto dev = client_->device(name_);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().sysErrno(), ENODEV) << dev.error().message();
  auto st = client_->configure(name_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENODEV) << st.error().message();
}

TEST_F(WgClientTest, DaemonOfAnotherNamespaceIsNoDeviceHere) {
  // The same name served by wireguard-go in another namespace: its socket
  // sits in the folder every namespace shares.
  otherNs_ = name_ + "ns";
  ASSERT_EQ(sh("ip netns add " + otherNs_), 0);
  ASSERT_EQ(sh("ip netns exec " + otherNs_ + " wireguard-go " + name_), 0);
  pid_ = std::atoi(output("pgrep -f '^wireguard-go " + name_ + "$'").c_str());
  ASSERT_GT(pid_, 0) << "no wireguard-go process for " << name_;
  ASSERT_EQ(sh("ip netns exec " + otherNs_ + " wg show " + name_), 0);
  const std::string path = uapi::socketPath(name_);

  EXPECT_FALSE(WgClient::isUserspace(name_));
  auto dev = client_->device(name_);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().sysErrno(), ENODEV) << dev.error().message();
  WgDeviceChange change;
  change.privateKey = generatePrivateKey();
  auto st = client_->configure(name_, change);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENODEV) << st.error().message();
  struct stat sock {};
  EXPECT_TRUE(::stat(path.c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode)) << "the other namespace's socket was removed";

  // Namespaces are per thread: a thread that entered the daemon's namespace
  // finds the device, untouched by the refused change.
  EXPECT_EQ(onThreadIn(otherNs_,
                       [&]() -> std::string {
                         if (!WgClient::isUserspace(name_)) return "not userspace";
                         auto d = client_->device(name_);
                         if (!d) return d.error().message();
                         return d->privateKey == WgKey{} ? "found, no key" : "found, key set";
                       }),
            "found, no key");
  EXPECT_EQ(output("ip netns exec " + otherNs_ + " wg show " + name_ + " private-key"), "(none)\n");
  // And the test's own thread still sees nothing.
  EXPECT_FALSE(WgClient::isUserspace(name_));
}

}  // namespace
}  // namespace tq
