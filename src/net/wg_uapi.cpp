// The userspace WireGuard text protocol: key=value lines over a Unix stream
// socket, a request ended by a blank line, an answer ended by "errno=N" and
// a blank line. Keys are lower-case hex here, not Base64.
#include "net/wg_uapi.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/codec.h"
#include "util/strings.h"

namespace tq::uapi {
namespace {

constexpr const char* kSocketDir = "/var/run/wireguard";
// A device of 10,000 peers answers with about 4 MB; anything far beyond
// that is not a WireGuard implementation talking.
constexpr std::size_t kMaxReply = 64u << 20;
constexpr int kIOTimeoutMs = 5000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<WgKey> keyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  WgKey key;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    const char* p = hex.data() + 2 * i;
    auto [end, ec] = std::from_chars(p, p + 2, v, 16);
    if (ec != std::errc() || end != p + 2) return std::nullopt;
    key.bytes[i] = static_cast<uint8_t>(v);
  }
  return key;
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "a.b.c.d:port" or "[v6%zone]:port" in canonical form.
std::optional<std::string> parseEndpoint(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  const auto port = parseNumber<uint16_t>(s.substr(colon + 1));
  if (!port) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto ip = IPAddr::parse(host, bracketed);
  if (!ip || ip->is6() != bracketed) return std::nullopt;
  return ip->is6() ? fmt::format("[{}]:{}", ip->str(), *port) : fmt::format("{}:{}", ip->str(), *port);
}

Error malformed(std::string_view line) {
  return errorf("uapi: malformed line {}", quote(line.substr(0, 120)));
}

// Whether a listening stream socket bound to path belongs to the calling
// thread's network namespace. The socket folder is shared by every
// namespace and a connection through it crosses namespaces, so a daemon of
// the same name elsewhere answers as well; its device is not one of ours.
//
// The listener's process cannot tell which namespace it serves: wireguard-go
// listens before it forks into the background, so the peer credentials
// (SO_PEERCRED) name a parent that has already exited. The socket itself
// stays in the namespace it was created in, and the kernel lists each
// namespace's sockets apart; the thread's list, as a thread may have
// entered another namespace than its process. The listing gives the path
// the socket was bound to, not the file: enough, as wireguard-go never binds
// over a path that still answers. No list (no /proc) means nothing can be
// proved ours.
bool listensInOwnNamespace(const std::string& path) {
  std::ifstream in("/proc/thread-self/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    // "Num RefCount Protocol Flags Type St Inode Path", numbers in hex but
    // the inode; Flags has __SO_ACCEPTCON (0x10000) set while listening.
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, inode, bound, extra;
    if (!(fields >> num >> refs >> proto >> flags >> type >> state >> inode >> bound) || (fields >> extra)) continue;
    if (bound != path) continue;
    auto hex = [](const std::string& text) -> std::optional<unsigned long> {
      unsigned long v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return v;
    };
    const auto flagBits = hex(flags), typeValue = hex(type);
    if (flagBits && typeValue && (*flagBits & 0x10000) != 0 && *typeValue == SOCK_STREAM) return true;
  }
  return false;
}

Result<Fd> connectTo(const std::string& name) {
  const std::string path = socketPath(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(sysError(path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(sysError("socket", errno));
  // A hung daemon must not hang the caller (the reconciler, the sampler).
  timeval tv{kIOTimeoutMs / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    // A socket file nobody listens on is a daemon that died: no device.
    if (err == ECONNREFUSED) ::unlink(path.c_str());
    if (err == ENOENT || err == ECONNREFUSED) return fail(sysError("", ENODEV));
    return fail(sysError(path, err));
  }
  // Another namespace's daemon: no device here, and its socket file is
  // left alone (it is alive, only not ours).
  if (!listensInOwnNamespace(path)) return fail(sysError("", ENODEV));
  return fd;
}

// Sends the request and reads up to the answer's closing blank line.
Result<std::string> roundTrip(const std::string& name, std::string_view request) {
  auto fd = connectTo(name);
  if (!fd) return fail(fd.error());
  for (std::size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd->get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("uapi write", errno));
    off += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[16384];
  while (!reply.ends_with("\n\n")) {
    if (reply.size() > kMaxReply) return fail(errorf("uapi reply larger than {} bytes", kMaxReply));
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("uapi read", errno));
    if (n == 0) return fail(Error("uapi read: connection closed before the end of the answer"));
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

// The daemon's errno line as a status; it writes either sign.
Status errnoStatus(int64_t value) {
  if (value == 0) return {};
  const int64_t err = value < 0 ? -value : value;
  return fail(sysError("uapi", err > 4095 ? EPROTO : static_cast<int>(err)));
}

}  // namespace

std::string socketPath(const std::string& name) { return fmt::format("{}/{}.sock", kSocketDir, name); }

bool socketExists(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  struct stat st {};
  if (::stat(socketPath(name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // Probing like wireguard-tools: a refused connection removes the stale file.
  return connectTo(name).has_value();
}

std::string formatSet(const WgDeviceChange& change) {
  std::string out = "set=1\n";
  if (change.privateKey) out += fmt::format("private_key={}\n", hexEncode(change.privateKey->bytes));
  if (change.listenPort) out += fmt::format("listen_port={}\n", *change.listenPort);
  for (const WgPeerChange& p : change.peers) {
    out += fmt::format("public_key={}\n", hexEncode(p.publicKey.bytes));
    if (p.remove) {
      out += "remove=true\n";
      continue;
    }
    out += fmt::format("preshared_key={}\n", hexEncode(p.presharedKey.bytes));
    out += "replace_allowed_ips=true\n";
    for (const IPPrefix& ip : p.allowedIPs) out += fmt::format("allowed_ip={}\n", ip.str());
  }
  out += '\n';
  return out;
}

Result<WgDevice> parseGet(std::string_view text) {
  WgDevice dev;
  WgPeer* peer = nullptr;
  std::optional<int64_t> handshakeSec;
  int64_t handshakeNsec = 0;
  // The handshake time comes as two lines; fold them in when the peer ends.
  auto finishPeer = [&]() -> Status {
    if (peer == nullptr) return {};
    const int64_t sec = handshakeSec.value_or(0);
    if (handshakeNsec < 0 || handshakeNsec > 999'999'999) return fail(errorf("bad handshake time"));
    if (sec != 0 || handshakeNsec != 0) peer->lastHandshake = Time::fromUnix(sec, static_cast<int32_t>(handshakeNsec));
    handshakeSec.reset();
    handshakeNsec = 0;
    return {};
  };
  std::optional<int64_t> errnoValue;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string_view::npos) return fail(errorf("uapi: answer not terminated by a line feed"));
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) {
      if (!errnoValue) return fail(errorf("uapi: answer ended without errno"));
      if (pos != text.size()) return fail(errorf("uapi: answer has data after its end"));
      break;
    }
    if (errnoValue) return fail(errorf("uapi: answer has data after errno"));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(malformed(line));
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "errno") {
      errnoValue = parseNumber<int64_t>(value);
      if (!errnoValue) return fail(malformed(line));
      continue;
    }
    if (key == "public_key") {
      auto st = finishPeer();
      if (!st) return fail(st.error());
      auto k = keyFromHex(value);
      if (!k) return fail(malformed(line));
      peer = &dev.peers.emplace_back();
      peer->publicKey = *k;
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = keyFromHex(value);
        if (!k) return fail(malformed(line));
        dev.privateKey = *k;
      } else if (key == "listen_port") {
        auto port = parseNumber<uint16_t>(value);
        if (!port) return fail(malformed(line));
        dev.listenPort = *port;
      } else if (key == "preshared_key" || key == "allowed_ip" || key == "endpoint" ||
                 key.starts_with("last_handshake") || key.ends_with("_bytes") ||
                 key == "persistent_keepalive_interval") {
        return fail(errorf("uapi: answer has {} before any public_key", key));
      }
      // fwmark and keys of newer versions are not used here.
      continue;
    }
    if (key == "preshared_key") {
      auto k = keyFromHex(value);
      if (!k) return fail(malformed(line));
      peer->presharedKey = *k;
    } else if (key == "allowed_ip") {
      auto ip = IPPrefix::parse(value);
      if (!ip) return fail(malformed(line));
      peer->allowedIPs.push_back(*ip);
    } else if (key == "endpoint") {
      auto ep = parseEndpoint(value);
      if (!ep) return fail(malformed(line));
      peer->endpoint = *ep;
    } else if (key == "last_handshake_time_sec") {
      handshakeSec = parseNumber<int64_t>(value);
      if (!handshakeSec) return fail(malformed(line));
    } else if (key == "last_handshake_time_nsec") {
      auto n = parseNumber<int64_t>(value);
      if (!n) return fail(malformed(line));
      handshakeNsec = *n;
    } else if (key == "rx_bytes" || key == "tx_bytes") {
      auto n = parseNumber<uint64_t>(value);
      if (!n) return fail(malformed(line));
      const auto v = static_cast<int64_t>(std::min<uint64_t>(*n, std::numeric_limits<int64_t>::max()));
      (key == "rx_bytes" ? peer->rxBytes : peer->txBytes) = v;
    } else if (key == "persistent_keepalive_interval") {
      auto n = parseNumber<uint16_t>(value);
      if (!n) return fail(malformed(line));
      peer->keepalive = *n;
    }
    // protocol_version and unknown keys are ignored.
  }
  if (!errnoValue) return fail(errorf("uapi: answer ended without errno"));
  auto st = finishPeer();
  if (!st) return fail(st.error());
  auto es = errnoStatus(*errnoValue);
  if (!es) return fail(es.error());
  return dev;
}

Result<WgDevice> get(const std::string& name) {
  auto reply = roundTrip(name, "get=1\n\n");
  if (!reply) return fail(reply.error());
  auto dev = parseGet(*reply);
  if (!dev) return fail(dev.error());
  dev->name = name;
  return dev;
}

Status set(const std::string& name, const WgDeviceChange& change) {
  auto reply = roundTrip(name, formatSet(change));
  if (!reply) return fail(reply.error());
  std::string_view r = *reply;
  if (!r.starts_with("errno=") || r.size() < 8) return fail(errorf("uapi: unexpected answer \"{}\"", r.substr(0, 120)));
  const auto value = parseNumber<int64_t>(r.substr(6, r.size() - 8));
  if (!value) return fail(errorf("uapi: unexpected answer \"{}\"", r.substr(0, 120)));
  return errnoStatus(*value);
}

}  // namespace tq::uapi
