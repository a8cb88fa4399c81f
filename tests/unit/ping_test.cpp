#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/ping.h"
#include "support/netns.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

IPAddr ip(std::string_view s) { return *IPAddr::parse(s); }

std::set<std::string> keys(const std::map<IPAddr, std::chrono::nanoseconds>& m) {
  std::set<std::string> out;
  for (const auto& [a, rtt] : m) out.insert(a.str());
  return out;
}

class PingNetnsTest : public testing::NetnsTest {
 protected:
  // Linux decides per network namespace which groups may open datagram
  // ICMP sockets; a fresh namespace allows none ("1 0").
  void setGroupRange(const std::string& range) {
    ASSERT_EQ(sh(fmt::format("sysctl -w net.ipv4.ping_group_range='{}'", range)), 0);
  }

  // Adds an nftables table "t" with one chain on `hook` holding `rule`.
  void nftRule(const std::string& hook, const std::string& rule) {
    ASSERT_EQ(sh("nft add table ip t"), 0);
    ASSERT_EQ(sh(fmt::format("nft add chain ip t {0} '{{ type filter hook {0} priority 0; }}'", hook)), 0);
    ASSERT_EQ(sh(fmt::format("nft add rule ip t {} {}", hook, rule)), 0);
  }
};

struct Path {
  const char* name;
  const char* groupRange;
  bool raw;
};
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

class PingPathTest : public PingNetnsTest, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    PingNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setGroupRange(GetParam().groupRange);
  }
};

INSTANTIATE_TEST_SUITE_P(Sockets, PingPathTest,
                         ::testing::Values(Path{"Datagram", "0 2147483647", false}, Path{"Raw", "1 0", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(PingPathTest, ListenICMPOpensTheKindTheGroupRangeAllows) {
  Result<ICMPSocket> sock = listenICMP();
  ASSERT_TRUE(sock.has_value()) << sock.error().message();
  EXPECT_GE(sock->fd, 0);
  EXPECT_EQ(sock->raw, GetParam().raw);
}

TEST_P(PingPathTest, LoopbackAddressesAnswerWellBeforeTheTimeOut) {
  const auto start = Clock::now();
  auto got = ping({ip("127.0.0.1"), ip("127.0.0.2"), ip("127.0.0.3")}, 2s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(keys(*got), (std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  for (const auto& [a, rtt] : *got) {
    EXPECT_GT(rtt, 0ns) << a.str();
    EXPECT_LT(rtt, 1s) << a.str();
  }
  EXPECT_LT(took, 1s) << "the batch should end once every address answered";
}

TEST_P(PingPathTest, SilentAddressHasNoEntryAndIsNoError) {
  // 10.99.0.2 is on a link where nothing answers: the request leaves, no
  // reply ever comes.
  ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
               "ip link set v1 up && ip link set v0 up"),
            0);
  const auto start = Clock::now();
  auto got = ping({ip("10.99.0.2"), ip("127.0.0.1")}, 300ms);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(keys(*got), std::set<std::string>{"127.0.0.1"});
  EXPECT_GE(took, 300ms) << "gave up on the silent address before the time-out";
}

TEST_P(PingPathTest, AddressesThatCannotBeSentToAreNotAwaited) {
  // No route to 192.0.2.1 in the namespace; IPv6 cannot go out on the IPv4
  // socket. Waiting for either would hold the batch for the whole time-out.
  const auto start = Clock::now();
  auto got = ping({ip("192.0.2.1"), ip("::1"), ip("2001:db8::1")}, 2s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_P(PingPathTest, RepeatedAndMappedAddresses) {
  auto got = ping({ip("127.0.0.1"), ip("127.0.0.2"), ip("127.0.0.1"), ip("::ffff:127.0.0.3")}, 2s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One entry per address as given; the mapped address is probed as IPv4.
  EXPECT_EQ(keys(*got), (std::set<std::string>{"127.0.0.1", "127.0.0.2", "::ffff:127.0.0.3"}));
}

TEST_P(PingPathTest, EmptyListGivesEmptyMap) {
  const auto start = Clock::now();
  auto got = ping({}, 2s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_P(PingPathTest, ReplyFromAnotherAddressOfTheBatchIsIgnored) {
  // Replies of 127.0.0.2 leave with the source 127.0.0.3: the answer to
  // 127.0.0.2's sequence number comes from the wrong address.
  nftRule("output", "ip saddr 127.0.0.2 icmp type echo-reply ip saddr set 127.0.0.3");
  auto got = ping({ip("127.0.0.2"), ip("127.0.0.3")}, 300ms);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(keys(*got), std::set<std::string>{"127.0.0.3"});
}

uint16_t inetChecksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A raw socket sees every echo reply on the host, also those of other
// programs and other batches; only the batch identifier tells them apart.
TEST_F(PingNetnsTest, RawSocketIgnoresRepliesOfOtherBatches) {
  setGroupRange("1 0");
  // The probe's own request (IP length 20 + 8 + 9) never arrives, so any
  // entry would have to come from the foreign replies.
  nftRule("input", "ip daddr 127.0.0.4 ip length 37 icmp type echo-request drop");

  // Another prober with identifier 0 (never a batch identifier) and the
  // same sequence number 1, with a 16-byte payload.
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(fd, 0);
  std::array<uint8_t, 24> req{8, 0, 0, 0, 0, 0, 0, 1, 'o', 't', 'h', 'e', 'r'};
  const uint16_t sum = inetChecksum(req.data(), req.size());
  req[2] = static_cast<uint8_t>(sum >> 8);
  req[3] = static_cast<uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7f000004);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto got = ping({ip("127.0.0.4")}, 300ms);
  stop = true;
  other.join();

  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty()) << "took another prober's reply";

  // The foreign replies did flow: the other prober's socket has them.
  bool sawForeignReply = false;
  std::array<uint8_t, 1500> buf{};
  pollfd pfd{fd, POLLIN, 0};
  while (!sawForeignReply && ::poll(&pfd, 1, 0) > 0) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 28) break;
    const std::size_t ihl = std::size_t{buf[0] & 0x0fu} * 4;
    sawForeignReply = buf[ihl] == 0 && buf[ihl + 4] == 0 && buf[ihl + 5] == 0 && buf[ihl + 7] == 1;
  }
  ::close(fd);
  EXPECT_TRUE(sawForeignReply);
}

// Runs fn in a child process that has dropped root for nobody (uid and gid
// 65534, no capabilities, so no raw sockets); fn's text comes back.
std::string asNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "could not drop root";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) out = fn();
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(PingNetnsTest, UnprivilegedProcessNeedsItsGroupInTheRange) {
  auto probe = [] {
    Result<ICMPSocket> sock = listenICMP();
    if (!sock) return "listenICMP: " + sock.error().message();
    auto got = ping({ip("127.0.0.1")}, 2s);
    if (!got) return "ping: " + got.error().message();
    return fmt::format("raw={} answered={}", sock->raw, got->size());
  };
  setGroupRange("1 0");
  const std::string refused = asNobody([&] {
    Result<ICMPSocket> sock = listenICMP();
    auto got = ping({ip("127.0.0.1")}, 100ms);
    if (sock || got) return std::string("opened a socket");
    // ping passes listenICMP's error on unchanged.
    if (got.error().message() != sock.error().message()) return "ping: " + got.error().message();
    return sock.error().message();
  });
  EXPECT_EQ(refused,
            "cannot open an ICMP socket (socket: Permission denied): add the service's group to the sysctl "
            "net.ipv4.ping_group_range");

  setGroupRange("65534 65534");
  EXPECT_EQ(asNobody(probe), "raw=false answered=1");
}

}  // namespace
}  // namespace tq
