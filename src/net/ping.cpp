#include "net/ping.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/random.h"

namespace tq {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr std::size_t kHeaderLen = 8;  // type, code, checksum, identifier, sequence
constexpr std::array<uint8_t, 9> kPayload{'T', 'A', 'R', 'N', 'Q', 'U', 'I', 'L', 'L'};
// Replies are no longer than the request plus an IP header; anything that
// does not fit is not one of ours.
constexpr std::size_t kReceiveBuffer = 1500;

using EchoRequest = std::array<uint8_t, kHeaderLen + kPayload.size()>;

// The Internet checksum (RFC 1071) over data.
uint16_t checksum(const uint8_t* data, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (n % 2 == 1) sum += uint32_t{data[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

EchoRequest encodeEchoRequest(uint16_t id, uint16_t seq) {
  EchoRequest m{};
  m[0] = kEchoRequest;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::copy(kPayload.begin(), kPayload.end(), m.begin() + kHeaderLen);
  const uint16_t sum = checksum(m.data(), m.size());
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  return m;
}

struct EchoReply {
  uint16_t id;
  uint16_t seq;
};

// The echo reply in a received datagram, or nothing for anything else. A
// raw socket delivers the IP header in front of the ICMP message; its
// length comes from the header itself because options make it vary.
std::optional<EchoReply> parseEchoReply(const uint8_t* buf, std::size_t n, bool raw) {
  if (raw) {
    if (n < 20 || (buf[0] >> 4) != 4) return std::nullopt;
    const std::size_t ihl = std::size_t{buf[0] & 0x0fu} * 4;
    if (ihl < 20 || ihl > n) return std::nullopt;
    buf += ihl;
    n -= ihl;
  }
  if (n < kHeaderLen || buf[0] != kEchoReply) return std::nullopt;
  return EchoReply{static_cast<uint16_t>((buf[4] << 8) | buf[5]), static_cast<uint16_t>((buf[6] << 8) | buf[7])};
}

// The IPv4 address a probe goes to: IPv4 itself, or the IPv4 inside a
// mapped IPv6 address; nothing for real IPv6, which the IPv4 socket cannot
// reach.
std::optional<uint32_t> ipv4Of(const IPAddr& a) {
  if (a.is4()) return a.v4Value();
  if (!a.is4In6()) return std::nullopt;
  const auto& b = a.bytes16();
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}

Result<ICMPSocket> openBound(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return fail(sysError("socket", errno));
  ICMPSocket sock(fd, type == SOCK_RAW);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail(sysError("bind", errno));
  return sock;
}

}  // namespace

ICMPSocket& ICMPSocket::operator=(ICMPSocket&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    raw = other.raw;
  }
  return *this;
}

ICMPSocket::~ICMPSocket() {
  if (fd >= 0) ::close(fd);
}

Result<ICMPSocket> listenICMP() {
  Result<ICMPSocket> dgram = openBound(SOCK_DGRAM);
  if (dgram) return dgram;
  if (Result<ICMPSocket> raw = openBound(SOCK_RAW)) return raw;
  // The datagram socket is the one the unprivileged service can have, so
  // its error is the one worth showing, with the fix.
  return fail(errorf(
      "cannot open an ICMP socket ({}): add the service's group to the sysctl net.ipv4.ping_group_range",
      dgram.error().message()));
}

Result<std::map<IPAddr, std::chrono::nanoseconds>> ping(const std::vector<IPAddr>& addrs,
                                                        std::chrono::milliseconds timeout) {
  Result<ICMPSocket> sock = listenICMP();
  if (!sock) return fail(sock.error());

  // One identifier per batch keeps concurrent batches apart on raw sockets,
  // which see every echo reply the host receives.
  const auto id = static_cast<uint16_t>(1 + randomBelow(65535));

  // Keyed by the address as given; a repeated address keeps its later send.
  std::map<IPAddr, Clock::time_point> sent;
  std::map<uint16_t, IPAddr> owner;  // sequence number -> address it went to
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const IPAddr& a = addrs[i];
    const auto seq = static_cast<uint16_t>(i + 1);
    const std::optional<uint32_t> v4 = ipv4Of(a);
    if (!v4) {
      sent.erase(a);
      continue;
    }
    const EchoRequest msg = encodeEchoRequest(id, seq);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = 0;  // the datagram socket wants port 0; the raw one ignores it
    to.sin_addr.s_addr = htonl(*v4);
    sent[a] = Clock::now();
    if (::sendto(sock->fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      sent.erase(a);
      continue;
    }
    owner.insert_or_assign(seq, a);
  }

  std::map<IPAddr, std::chrono::nanoseconds> results;
  const Clock::time_point deadline = Clock::now() + timeout;
  std::array<uint8_t, kReceiveBuffer> buf{};
  while (results.size() < sent.size()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // Rounded up so the loop never wakes just before the deadline and spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{sock->fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;

    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(sock->fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromLen);
    const Clock::time_point arrival = Clock::now();
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) break;
    if (fromLen < sizeof from || from.sin_family != AF_INET) continue;

    const std::optional<EchoReply> reply = parseEchoReply(buf.data(), static_cast<std::size_t>(n), sock->raw);
    if (!reply) continue;
    // The datagram socket's kernel replaces the identifier with its own and
    // delivers only this socket's replies, so only the raw socket checks it.
    if (sock->raw && reply->id != id) continue;
    auto who = owner.find(reply->seq);
    if (who == owner.end() || ipv4Of(who->second) != ntohl(from.sin_addr.s_addr)) continue;
    auto start = sent.find(who->second);
    if (start == sent.end() || results.contains(who->second)) continue;
    results.emplace(who->second, arrival - start->second);
  }
  return results;
}

}  // namespace tq
