/*
 * Tests the text protocol that configures a WireGuard device over a Unix socket. formatSet turns a
 * WgDeviceChange into a set request, parseGet turns a get answer into a device or an error, and
 * get, set and socketExists carry these over a socket. The format and parse tests compare exact
 * strings, and the rejected cases check which errors carry the daemon's errno. A seeded random run
 * checks that parseGet always returns. The socket tests start a scripted server thread that
 * records each request and sends a fixed answer, so each serve must be joined before requests_ is
 * read or serve runs again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "net/wg_uapi.h"
#include "support/net_fixtures.h"

namespace tq {
namespace {

using testing::peerRemoval;
using testing::peerUpdate;

// A key pair as `wg` prints it in both encodings (taken from a wireguard-go
// answer and `wg show dump` of the same device).
constexpr const char* kPrivHex = "785f51e024422aef6fa5f9d9855a668886598c28f88ba52a708bbdf2493b924c";
constexpr const char* kPrivB64 = "eF9R4CRCKu9vpfnZhVpmiIZZjCj4i6UqcIu98kk7kkw=";
// The peer key in both encodings: formatSet writes hex and parseGet reads it, while WgKey::parse
// and base64() use the 44-character base64 form.
constexpr const char* kPeerHex = "ef591e0bfc81070aab0d955dec67b3caf039c73ba7deab258a906e505b570f3e";
constexpr const char* kPeerB64 = "71keC/yBBwqrDZVd7GezyvA5xzun3qslipBuUFtXDz4=";
// Sixty-four hex digits, two for each of the 32 key bytes.
const std::string kZeroHex(64, '0');

// Used only with literals that are known to parse, so the value is always present.
WgKey key(const char* b64) { return WgKey::parse(b64).value(); }
// Builds a key with every byte equal to b, which gives predictable hex such as 32 repeats of "ab".
WgKey filled(uint8_t b) {
  WgKey k;
  k.bytes.fill(b);
  return k;
}
IPPrefix prefix(const char* s) { return IPPrefix::parse(s).value(); }
// Gives the 64-digit hex of a filled key, for example repeatHex("01") is the hex of filled(0x01).
std::string repeatHex(const char* byte) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += byte;
  return s;
}

TEST(UapiFormatSet, Requests) {
  WgDeviceChange full;
  full.privateKey = key(kPrivB64);
  full.listenPort = 51820;
  full.peers.push_back(peerRemoval(key(kPeerB64)));
  full.peers.push_back(
      peerUpdate(filled(0xab), filled(0x01), {prefix("10.8.0.2/32"), prefix("fd11:5ee:bad:c0de::a08:2/128")}));
  WgDeviceChange clear;
  // An update whose preshared key is a default WgKey and which has no prefixes.
  clear.peers.push_back(peerUpdate(filled(0xab), WgKey{}, {}));

  struct Case {
    const char* name;
    WgDeviceChange in;
    std::string want;
  };
  // Expected request shape: set=1, then device fields, then each peer starting at its public_key
  // line, then a blank line. A removal adds remove=true, and an update writes
  // replace_allowed_ips=true before its allowed_ip lines.
  const Case cases[] = {
      {"empty", {}, "set=1\n\n"},
      {"key, port, removal and update", full,
       "set=1\nprivate_key=" + std::string(kPrivHex) + "\nlisten_port=51820\npublic_key=" + kPeerHex +
           "\nremove=true\npublic_key=" + repeatHex("ab") + "\npreshared_key=" + repeatHex("01") +
           "\nreplace_allowed_ips=true\nallowed_ip=10.8.0.2/32\nallowed_ip=fd11:5ee:bad:c0de::a08:2/128\n\n"},
      // The all-zero key clears a preshared key; no networks leaves none.
      {"psk cleared and no networks left", clear,
       "set=1\npublic_key=" + repeatHex("ab") + "\npreshared_key=" + kZeroHex + "\nreplace_allowed_ips=true\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = uapi::formatSet(c.in);
    EXPECT_EQ(got, c.want);
    // An update must create a missing peer: never "update_only".
    EXPECT_EQ(got.find("update_only"), std::string::npos);
  }
}

// What wireguard-go answered for a device with one peer set by `wg set`.
const std::string kAnswer = std::string("private_key=") + kPrivHex +
                            "\nlisten_port=51999\npublic_key=" + kPeerHex + "\npreshared_key=" + kZeroHex +
                            "\nprotocol_version=1\nendpoint=[::1]:51820\nlast_handshake_time_sec=0\n"
                            "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                            "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\nerrno=0\n\n";

// Hex keys in the answer must come back as the same base64 as kPrivB64 and kPeerB64, and zero
// handshake fields must give a zero time.
TEST(UapiParseGet, RealAnswerWithHexKeys) {
  auto dev = uapi::parseGet(kAnswer);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->privateKey.base64(), kPrivB64);
  EXPECT_EQ(dev->listenPort, 51999);
  ASSERT_EQ(dev->peers.size(), 1u);
  const WgPeer& p = dev->peers[0];
  EXPECT_EQ(p.publicKey.base64(), kPeerB64);
  EXPECT_EQ(p.presharedKey, WgKey{});
  EXPECT_EQ(p.endpoint, "[::1]:51820");
  EXPECT_TRUE(p.lastHandshake.isZero());
  EXPECT_EQ(p.allowedIPs, (std::vector<IPPrefix>{prefix("10.0.0.2/32"), prefix("fd00::2/128")}));
}

TEST(UapiParseGet, PeerFields) {
  const std::string abHex = repeatHex("ab");
  // Includes a device field the test never checks (fwmark), an unknown peer field (future_key)
  // that must be skipped, and rx_bytes at the unsigned 64-bit maximum.
  const std::string text = "listen_port=1\nfwmark=0\npublic_key=" + abHex + "\npreshared_key=" + abHex +
                           "\nendpoint=192.0.2.7:4500\nlast_handshake_time_sec=1700000000\n"
                           "last_handshake_time_nsec=500\nrx_bytes=18446744073709551615\ntx_bytes=42\n"
                           "persistent_keepalive_interval=25\nfuture_key=x\npublic_key=" +
                           kPeerHex + "\nendpoint=[2001:DB8::1]:51820\nerrno=0\n\n";
  auto dev = uapi::parseGet(text);
  ASSERT_TRUE(dev) << dev.error().message();
  // Each public_key line starts a new peer, so this text yields two.
  ASSERT_EQ(dev->peers.size(), 2u);
  const WgPeer& a = dev->peers[0];
  EXPECT_EQ(a.presharedKey, filled(0xab));
  EXPECT_EQ(a.endpoint, "192.0.2.7:4500");
  EXPECT_EQ(a.lastHandshake, Time::fromUnix(1700000000, 500));
  EXPECT_EQ(a.rxBytes, INT64_MAX);  // clamped, not wrapped negative
  EXPECT_EQ(a.txBytes, 42);
  EXPECT_EQ(a.keepalive, 25);
  EXPECT_TRUE(a.allowedIPs.empty());
  // The endpoint is normalized rather than copied: the upper-case hex comes back in lower case.
  EXPECT_EQ(dev->peers[1].endpoint, "[2001:db8::1]:51820");
  // This peer has no handshake lines, so lastHandshake stays zero.
  EXPECT_TRUE(dev->peers[1].lastHandshake.isZero());
}

TEST(UapiParseGet, Rejected) {
  const std::string pk = std::string("public_key=") + kPeerHex + "\n";
  struct Case {
    const char* name;
    std::string in;
    int wantErrno;  // 0: any error without errno
  };
  // Only a nonzero errno line sets sysErrno, and either sign maps to the same number: -22 gives
  // EINVAL and 2 gives ENOENT. The answer must end with the errno line and one blank line, with
  // nothing after it.
  const Case cases[] = {
      {"daemon errno, negative as wireguard-go writes it", "errno=-22\n\n", EINVAL},
      {"daemon errno, positive", "errno=2\n\n", ENOENT},
      {"no errno", "listen_port=1\n\n", 0},
      {"empty", "", 0},
      {"not terminated", "errno=0", 0},
      {"data after errno", "errno=0\nlisten_port=1\n\n", 0},
      {"data after the end", "errno=0\n\nerrno=0\n\n", 0},
      {"line without =", "listen_port\nerrno=0\n\n", 0},
      {"short key", "private_key=" + std::string(63, 'a') + "\nerrno=0\n\n", 0},
      {"non-hex key", "private_key=" + std::string(62, 'a') + "zz\nerrno=0\n\n", 0},
      {"base64 key", std::string("private_key=") + kPrivB64 + "\nerrno=0\n\n", 0},
      {"port too big", "listen_port=65536\nerrno=0\n\n", 0},
      {"signed port", "listen_port=+1\nerrno=0\n\n", 0},
      {"peer field before a peer", "allowed_ip=10.0.0.1/32\nerrno=0\n\n", 0},
      {"bad allowed ip", pk + "allowed_ip=10.0.0.1/33\nerrno=0\n\n", 0},
      {"endpoint without port", pk + "endpoint=192.0.2.1\nerrno=0\n\n", 0},
      {"v6 endpoint without brackets", pk + "endpoint=::1:51820\nerrno=0\n\n", 0},
      {"v4 endpoint in brackets", pk + "endpoint=[192.0.2.1]:1\nerrno=0\n\n", 0},
      {"negative counter", pk + "rx_bytes=-1\nerrno=0\n\n", 0},
      {"nanoseconds out of range", pk + "last_handshake_time_nsec=1000000000\nerrno=0\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = uapi::parseGet(c.in);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().sysErrno(), c.wantErrno) << dev.error().message();
  }
}

// Arbitrary answers, built from the protocol's own keys and hostile values,
// must give a device or an error, never a crash or a hang.
TEST(UapiParseGet, RandomInputNeverCrashes) {
  // Real protocol keys mixed with an empty key and a bare "=", so the line splitter sees odd
  // shapes.
  const char* keys[] = {"private_key", "listen_port", "public_key", "preshared_key", "allowed_ip", "endpoint",
                        "last_handshake_time_sec", "last_handshake_time_nsec", "rx_bytes", "tx_bytes",
                        "persistent_keepalive_interval", "errno", "", "=", "protocol_version"};
  // Values include an overflowing number, a scoped IPv6 endpoint, stray brackets, an over-long
  // string and non-ASCII bytes.
  const std::string values[] = {kPrivHex, "", "0", "-1", "99999999999999999999999", "[::1]:1", "[::1%eth0]:80",
                                "1.2.3.4:0", "[", "]:", "10.0.0.0/8", "::/0", std::string(300, 'f'), "\x01\xff"};
  // A fixed seed makes every run produce the same inputs, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int lines = static_cast<int>(rng() % 12);
    for (int i = 0; i < lines; ++i) {
      // About one line in ten is raw random bytes, which may hold '=' or newlines.
      if (rng() % 10 == 0) {
        for (int n = rng() % 20; n > 0; --n) text += static_cast<char>(rng() % 256);
      } else {
        text += keys[rng() % std::size(keys)];
        text += '=';
        text += values[rng() % std::size(values)];
      }
      // About one line in twenty has no newline and runs into the next one.
      if (rng() % 20 != 0) text += '\n';
    }
    // Half the inputs get a proper terminator, so parsing gets past the end check and into field
    // handling.
    if (rng() % 2) text += "errno=0\n\n";
    (void)uapi::parseGet(text);
  }
  // Every prefix of a real answer fails cleanly unless it still holds errno.
  for (std::size_t n = 0; n < kAnswer.size(); ++n) {
    auto dev = uapi::parseGet(std::string_view(kAnswer).substr(0, n));
    // The bound is the index just past "errno=0\n". Only prefixes that stop before that whole line
    // are asserted. A prefix that ends between it and the final blank line is not checked.
    if (n < kAnswer.find("errno=0\n") + 8) {
      EXPECT_FALSE(dev) << n;
    }
  }
}

// The socket side against a scripted daemon on a unique name in the real
// folder (shared by every namespace, hence the pid in the name).
class UapiSocketTest : public ::testing::Test {
 protected:
  // Creates the socket folder if it is missing and ignores any error. The pid keeps names apart
  // across test processes. path_ is set before the writability check, so TearDown has it even when
  // the test is skipped.
  void SetUp() override {
    ::mkdir("/var/run/wireguard", 0700);
    name_ = "tqu" + std::to_string(::getpid() % 1000000);
    path_ = uapi::socketPath(name_);
    if (::access("/var/run/wireguard", W_OK) != 0) GTEST_SKIP() << "cannot write /var/run/wireguard";
  }
  // Joins first, because the thread still owns the listening socket until it finishes.
  void TearDown() override {
    if (server_.joinable()) server_.join();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Unlinks any leftover file first, since bind fails on an existing path. The descriptor is
  // returned bound but not listening, and the caller decides whether to listen on it or close it.
  int bindSocket() {
    ::unlink(path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Accepts `conns` connections; for each, reads the request up to its
  // blank line into requests_ and writes the scripted answer.
  void serve(int conns, std::string answer) {
    const int fd = bindSocket();
    ASSERT_EQ(::listen(fd, 4), 0);
    // fd, conns and answer are captured by value. requests_ is written from this thread, so tests
    // read it only after join.
    server_ = std::thread([this, fd, conns, answer] {
      for (int i = 0; i < conns; ++i) {
        const int c = ::accept(fd, nullptr, nullptr);
        // A failed accept ends the loop early.
        if (c < 0) break;
        std::string req;
        char buf[4096];
        ssize_t n;
        while (!req.ends_with("\n\n") && (n = ::read(c, buf, sizeof buf)) > 0) req.append(buf, n);
        requests_.push_back(req);
        if (!req.empty()) (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
      ::close(fd);
    });
  }

  std::string name_, path_;
  std::thread server_;
  std::vector<std::string> requests_;
};

TEST_F(UapiSocketTest, GetAndSetTalkTheProtocol) {
  // socketExists probes (one empty connection), get reads.
  serve(2, kAnswer);
  // Uses the first of the two scripted connections.
  ASSERT_TRUE(uapi::socketExists(name_));
  auto dev = uapi::get(name_);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->name, name_);
  EXPECT_EQ(dev->listenPort, 51999);
  // Joined before requests_ is read and before serve assigns server_ again; assigning to a
  // joinable std::thread would terminate.
  server_.join();
  // back() is get's request; the probe before it recorded an empty string.
  EXPECT_EQ(requests_.back(), "get=1\n\n");

  requests_.clear();
  // The daemon's negative errno must reach set's error as EINVAL.
  serve(1, "errno=-22\n\n");
  WgDeviceChange ch;
  ch.listenPort = 7;
  auto st = uapi::set(name_, ch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EINVAL) << st.error().message();
  server_.join();
  // set must send exactly the text formatSet produces.
  EXPECT_EQ(requests_.at(0), uapi::formatSet(ch));

  // bindSocket unlinks the previous socket file before binding again, and TearDown joins this last
  // thread.
  serve(1, "errno=0\n\n");
  EXPECT_TRUE(uapi::set(name_, ch));
}

TEST_F(UapiSocketTest, DaemonHangingUpEarlyIsAnErrorNotAHang) {
  serve(1, "listen_port=1\n");  // the answer stops before its end
  auto dev = uapi::get(name_);
  ASSERT_FALSE(dev);
  // The error must say the connection was closed, rather than blocking for more data.
  EXPECT_NE(dev.error().message().find("closed"), std::string::npos) << dev.error().message();
}

TEST_F(UapiSocketTest, StaleSocketIsNoDeviceAndIsRemoved) {
  const int fd = bindSocket();  // bound, never listening: connect is refused
  ::close(fd);
  // A refused connect counts as no device, and socketExists must delete the leftover file.
  EXPECT_FALSE(uapi::socketExists(name_));
  EXPECT_NE(::access(path_.c_str(), F_OK), 0) << "stale socket file left behind";

  auto dev = uapi::get(name_);
  ASSERT_FALSE(dev);
  // With the file gone, get reports ENODEV.
  EXPECT_EQ(dev.error().sysErrno(), ENODEV);
}

}  // namespace
}  // namespace tq
