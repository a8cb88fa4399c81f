// The kernel's "wireguard" generic netlink family: family lookup, device
// reads and the sending of device changes (their messages are built in
// wg_netlink_build.cpp).
//
// Every call opens its own netlink socket: nothing is shared between
// threads, so concurrent calls need no lock, and one call's unread replies
// can never be mistaken for another's.
#include "net/wg_netlink.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

namespace tq {
namespace {

// Dump replies are up to 32 KiB (the kernel sizes them after the largest
// read buffer it has seen); an error ACK echoes a whole request.
constexpr std::size_t kRecvSize = 64 * 1024;
// Upper bound on each SET message; buildSetMessages keeps every message within it, and set()
// copies each one into a buffer of exactly this size.
constexpr std::size_t kSetMessageSize = 8192;
// A dump interrupted by a concurrent change is inconsistent; the kernel
// flags it and we read again.
constexpr int kDumpAttempts = 8;

// Owns one generic netlink socket and the state needed to match replies to it: the port id the
// kernel bound it to and the last sequence number sent. It is move-only, so exactly one owner
// closes the socket.
class NlSocket {
 public:
  NlSocket(const NlSocket&) = delete;
  NlSocket& operator=(const NlSocket&) = delete;
  // Nulls the source so only the moved-to object closes the socket; open() returns it by value
  // through Result, which relies on this.
  NlSocket(NlSocket&& o) noexcept : nl_(std::exchange(o.nl_, nullptr)), portid_(o.portid_), seq_(o.seq_) {}
  ~NlSocket() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }

  // Once `s` owns the socket, every early return below closes it through the destructor. The bound
  // port id is kept so mnl_cb_run2 can reject messages not addressed to this socket.
  static Result<NlSocket> open() {
    mnl_socket* nl = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
    if (nl == nullptr) return fail(sysError("netlink", errno));
    NlSocket s(nl);
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return fail(sysError("netlink bind", errno));
    s.portid_ = mnl_socket_get_portid(nl);
    // Replies to failed requests carry only the header, not our message.
    int one = 1;
    mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &one, sizeof one);
    return s;
  }

  // Sends one request (its sequence number is set here) and hands every
  // reply message to cb until the ACK or the end of the dump. A kernel
  // error returns as its errno; cb reports its own failures through err.
  Status request(nlmsghdr* nlh, mnl_cb_t cb, void* data, std::optional<Error>* err) {
    // Each request gets a fresh sequence number, and mnl_cb_run2 fails on any reply carrying
    // another one, so stale replies cannot be read as this request's.
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return fail(sysError("netlink send", errno));
    // Held as uint64_t so the receive buffer is aligned for nlmsghdr.
    std::vector<uint64_t> storage(kRecvSize / sizeof(uint64_t));
    // With a control table, libmnl runs no default for its empty slots.
    mnl_cb_t ctl[NLMSG_MIN_TYPE] = {nullptr, &onNoop, &onError, &onDone, &onOverrun};
    // One dump can span several datagrams, so this keeps receiving while mnl_cb_run2 returns
    // MNL_CB_OK; an ACK or NLMSG_DONE returns MNL_CB_STOP, and a failure returns a negative value.
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, storage.data(), kRecvSize);
      if (n < 0) return fail(sysError("netlink receive", errno));
      const int r = mnl_cb_run2(storage.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq, portid_, cb, data,
                                ctl, NLMSG_MIN_TYPE);
      // Checked before `r` because a callback that fails records its cause in `err` and leaves
      // errno meaningless.
      if (err != nullptr && *err) return fail(**err);
      if (r < 0) return fail(sysError("netlink", errno));
      if (r == MNL_CB_STOP) return {};
    }
  }

 private:
  explicit NlSocket(mnl_socket* nl) : nl_(nl) {}

  static int onNoop(const nlmsghdr*, void*) { return MNL_CB_OK; }

  // An overrun means lost replies, reported as ENOSPC.
  static int onOverrun(const nlmsghdr*, void*) {
    errno = ENOSPC;
    return MNL_CB_ERROR;
  }

  // An ACK is an error message with code 0.
  static int onError(const nlmsghdr* nlh, void*) {
    // A message too short to hold nlmsgerr is rejected as EBADMSG rather than read past its end.
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
      errno = EBADMSG;
      return MNL_CB_ERROR;
    }
    nlmsgerr e;
    std::memcpy(&e, mnl_nlmsg_get_payload(nlh), sizeof e);
    if (e.error == 0) return MNL_CB_STOP;
    // The kernel sends a negated errno, for example -19, which becomes ENODEV (19); a positive
    // code is taken as it is.
    errno = e.error < 0 ? -e.error : e.error;
    return MNL_CB_ERROR;
  }

  // The end of a dump carries the dump's own error code.
  static int onDone(const nlmsghdr* nlh, void*) {
    // A missing or short payload counts as code 0, so the dump ends successfully.
    int code = 0;
    if (mnl_nlmsg_get_payload_len(nlh) >= sizeof code) std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof code);
    if (code < 0) {
      errno = -code;
      return MNL_CB_ERROR;
    }
    return MNL_CB_STOP;
  }

  // Null only in a moved-from object.
  mnl_socket* nl_;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
};

// Writes the netlink and generic netlink headers at the start of `buf`, which must be aligned for
// nlmsghdr. nlmsg_len then covers both headers and grows as attributes are appended.
nlmsghdr* putGenlHeader(void* buf, uint16_t type, uint16_t flags, uint8_t cmd, uint8_t version) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = cmd;
  genl->version = version;
  return nlh;
}

// ---- family lookup ----

int onFamily(const nlattr* attr, void* data) {
  // Only a well-formed family id is stored; if none arrives, the caller's 0 stays and open()
  // reports it.
  if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(attr, MNL_TYPE_U16) == 0) {
    *static_cast<uint16_t*>(data) = mnl_attr_get_u16(attr);
  }
  return MNL_CB_OK;
}

int onFamilyMsg(const nlmsghdr* nlh, void* data) {
  // Unlike device replies, a family reply without a generic header is skipped, not treated as an
  // error.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) return MNL_CB_OK;
  return mnl_attr_parse(nlh, sizeof(genlmsghdr), onFamily, data);
}

// ---- device reads: every attribute's size is checked before it is used ----

struct GetCtx {
  // Builds up one device across every message of a dump; onDeviceAttr writes into it for each
  // message.
  WgDevice dev;
  std::optional<Error> err;
};

// One peer entry; hasKey records whether the required public key was seen.
struct PeerCtx {
  WgPeer peer;
  bool hasKey = false;
  std::optional<Error> err;
};

// The three parts of an allowed network may come in any order, so they are collected here and
// checked only after the nest is parsed.
struct IPCtx {
  std::optional<uint16_t> family;
  const nlattr* addr = nullptr;
  std::optional<uint8_t> cidr;
  std::optional<Error> err;
};

// Records a message naming the attribute and its payload length, then returns MNL_CB_ERROR so
// libmnl stops parsing.
int bad(std::optional<Error>& err, const char* what, const nlattr* attr) {
  err = errorf("netlink: malformed {} attribute ({} bytes)", what, mnl_attr_get_payload_len(attr));
  return MNL_CB_ERROR;
}

// Requires the exact size, not a minimum, so a longer or shorter attribute is rejected.
bool sized(const nlattr* attr, std::size_t len) { return mnl_attr_get_payload_len(attr) == len; }

// Callers must first check that the payload is WG_KEY_LEN bytes.
WgKey keyOf(const nlattr* attr) {
  WgKey k;
  std::memcpy(k.bytes.data(), mnl_attr_get_payload(attr), k.bytes.size());
  return k;
}

int onAllowedIPAttr(const nlattr* attr, void* data) {
  auto* c = static_cast<IPCtx*>(data);
  switch (mnl_attr_get_type(attr)) {
    case WGALLOWEDIP_A_FAMILY:
      if (!sized(attr, 2)) return bad(c->err, "allowed IP family", attr);
      c->family = mnl_attr_get_u16(attr);
      break;
    case WGALLOWEDIP_A_IPADDR:
      if (!sized(attr, 4) && !sized(attr, 16)) return bad(c->err, "allowed IP address", attr);
      // Only a pointer is kept, because the length is checked against the family, which may arrive
      // after it.
      c->addr = attr;
      break;
    case WGALLOWEDIP_A_CIDR_MASK:
      if (!sized(attr, 1)) return bad(c->err, "allowed IP mask", attr);
      c->cidr = mnl_attr_get_u8(attr);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int onAllowedIP(const nlattr* attr, void* data) {
  auto* pc = static_cast<PeerCtx*>(data);
  IPCtx c;
  if (mnl_attr_parse_nested(attr, onAllowedIPAttr, &c) < 0) {
    pc->err = c.err ? *c.err : Error("netlink: malformed allowed IP");
    return MNL_CB_ERROR;
  }
  if (!c.family || c.addr == nullptr || !c.cidr) {
    pc->err = Error("netlink: allowed IP without family, address or mask");
    return MNL_CB_ERROR;
  }
  std::optional<IPAddr> ip;
  const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(c.addr));
  // Family and length must agree; an AF_INET family with 16 bytes leaves ip empty and is rejected.
  // The bytes are in network order: 10,0,0,1 gives 0x0A000001.
  if (*c.family == AF_INET && sized(c.addr, 4)) {
    ip = IPAddr::v4(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]);
  } else if (*c.family == AF_INET6 && sized(c.addr, 16)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), bytes, b.size());
    ip = IPAddr::v6(b);
  }
  // A mask longer than the address is rejected, for example /33 on IPv4.
  if (!ip || *c.cidr > ip->bitLen()) {
    pc->err = errorf("netlink: bad allowed IP (family {}, mask {})", *c.family, *c.cidr);
    return MNL_CB_ERROR;
  }
  pc->peer.allowedIPs.emplace_back(*ip, *c.cidr);
  return MNL_CB_OK;
}

// Chooses the address type by payload size, sockaddr_in or sockaddr_in6, and then requires the
// matching family. A nonzero scope id is appended as a number, giving for example
// "[fe80::1%3]:51820". Ports are converted from network order.
std::optional<std::string> endpointOf(const nlattr* attr) {
  const void* p = mnl_attr_get_payload(attr);
  if (sized(attr, sizeof(sockaddr_in))) {
    sockaddr_in sa;
    std::memcpy(&sa, p, sizeof sa);
    if (sa.sin_family != AF_INET) return std::nullopt;
    return fmt::format("{}:{}", IPAddr::v4(ntohl(sa.sin_addr.s_addr)).str(), ntohs(sa.sin_port));
  }
  if (sized(attr, sizeof(sockaddr_in6))) {
    sockaddr_in6 sa;
    std::memcpy(&sa, p, sizeof sa);
    if (sa.sin6_family != AF_INET6) return std::nullopt;
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa.sin6_addr, b.size());
    const std::string zone = sa.sin6_scope_id != 0 ? fmt::format("%{}", sa.sin6_scope_id) : "";
    return fmt::format("[{}{}]:{}", IPAddr::v6(b).str(), zone, ntohs(sa.sin6_port));
  }
  return std::nullopt;
}

int64_t counterOf(const nlattr* attr) {
  // A u64 counter above the int64 maximum is clamped rather than wrapping negative.
  return static_cast<int64_t>(std::min<uint64_t>(mnl_attr_get_u64(attr), std::numeric_limits<int64_t>::max()));
}

// Fills one peer from its attributes; unknown attribute types are ignored so newer kernels still
// parse.
int onPeerAttr(const nlattr* attr, void* data) {
  auto* c = static_cast<PeerCtx*>(data);
  WgPeer& p = c->peer;
  switch (mnl_attr_get_type(attr)) {
    case WGPEER_A_PUBLIC_KEY:
      if (!sized(attr, WG_KEY_LEN)) return bad(c->err, "public key", attr);
      p.publicKey = keyOf(attr);
      c->hasKey = true;
      break;
    case WGPEER_A_PRESHARED_KEY:
      if (!sized(attr, WG_KEY_LEN)) return bad(c->err, "preshared key", attr);
      p.presharedKey = keyOf(attr);
      break;
    case WGPEER_A_ENDPOINT: {
      auto ep = endpointOf(attr);
      if (!ep) return bad(c->err, "endpoint", attr);
      p.endpoint = *ep;
      break;
    }
    case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
      if (!sized(attr, 2)) return bad(c->err, "keepalive", attr);
      p.keepalive = mnl_attr_get_u16(attr);
      break;
    case WGPEER_A_LAST_HANDSHAKE_TIME: {
      if (!sized(attr, sizeof(__kernel_timespec))) return bad(c->err, "handshake time", attr);
      __kernel_timespec ts;
      std::memcpy(&ts, mnl_attr_get_payload(attr), sizeof ts);
      // A tv_nsec outside 0..999999999 is malformed; a timestamp of exactly zero means no
      // handshake yet.
      if (ts.tv_nsec < 0 || ts.tv_nsec > 999'999'999) return bad(c->err, "handshake time", attr);
      p.lastHandshake = ts.tv_sec == 0 && ts.tv_nsec == 0 ? Time()
                                                          : Time::fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
      break;
    }
    case WGPEER_A_RX_BYTES:
      if (!sized(attr, 8)) return bad(c->err, "rx bytes", attr);
      p.rxBytes = counterOf(attr);
      break;
    case WGPEER_A_TX_BYTES:
      if (!sized(attr, 8)) return bad(c->err, "tx bytes", attr);
      p.txBytes = counterOf(attr);
      break;
    case WGPEER_A_ALLOWEDIPS:
      if (mnl_attr_validate(attr, MNL_TYPE_NESTED) < 0) return bad(c->err, "allowed IPs", attr);
      // The PeerCtx is passed on so onAllowedIP appends to this peer and can record its own error.
      if (mnl_attr_parse_nested(attr, onAllowedIP, c) < 0) {
        // A more specific error set by an inner callback is kept.
        if (!c->err) c->err = Error("netlink: malformed allowed IPs");
        return MNL_CB_ERROR;
      }
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// Parses one peer from the peers nest and adds it to the device, or merges it into the last peer
// when the key repeats.
int onPeer(const nlattr* attr, void* data) {
  auto* g = static_cast<GetCtx*>(data);
  PeerCtx c;
  if (mnl_attr_parse_nested(attr, onPeerAttr, &c) < 0 || !c.hasKey) {
    g->err = c.err ? *c.err : Error("netlink: peer without a public key");
    return MNL_CB_ERROR;
  }
  // The kernel continues a peer that did not fit (its allowed IPs) in the
  // next message, repeating its key: one peer, not two.
  std::vector<WgPeer>& peers = g->dev.peers;
  if (!peers.empty() && peers.back().publicKey == c.peer.publicKey) {
    WgPeer& last = peers.back();
    last.allowedIPs.insert(last.allowedIPs.end(), c.peer.allowedIPs.begin(), c.peer.allowedIPs.end());
  } else {
    peers.push_back(std::move(c.peer));
  }
  return MNL_CB_OK;
}

// Runs for every message of a dump: the name, private key and port are overwritten by each message
// that carries them, while peers accumulate.
int onDeviceAttr(const nlattr* attr, void* data) {
  auto* g = static_cast<GetCtx*>(data);
  switch (mnl_attr_get_type(attr)) {
    case WGDEVICE_A_IFNAME:
      if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return bad(g->err, "interface name", attr);
      g->dev.name = mnl_attr_get_str(attr);
      break;
    case WGDEVICE_A_PRIVATE_KEY:
      if (!sized(attr, WG_KEY_LEN)) return bad(g->err, "private key", attr);
      g->dev.privateKey = keyOf(attr);
      break;
    case WGDEVICE_A_LISTEN_PORT:
      if (!sized(attr, 2)) return bad(g->err, "listen port", attr);
      g->dev.listenPort = mnl_attr_get_u16(attr);
      break;
    case WGDEVICE_A_PEERS:
      if (mnl_attr_validate(attr, MNL_TYPE_NESTED) < 0) return bad(g->err, "peers", attr);
      if (mnl_attr_parse_nested(attr, onPeer, g) < 0) {
        if (!g->err) g->err = Error("netlink: malformed peers");
        return MNL_CB_ERROR;
      }
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int onDeviceMsg(const nlmsghdr* nlh, void* data) {
  auto* g = static_cast<GetCtx*>(data);
  // A device reply must carry the generic header; a short one is an error here, unlike family
  // replies.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) {
    g->err = Error("netlink: reply without a generic netlink header");
    return MNL_CB_ERROR;
  }
  if (mnl_attr_parse(nlh, sizeof(genlmsghdr), onDeviceAttr, g) < 0) {
    if (!g->err) g->err = Error("netlink: malformed device reply");
    return MNL_CB_ERROR;
  }
  return MNL_CB_OK;
}

// SET replies carry no data; the ACK itself is handled by onError.
int onAck(const nlmsghdr*, void*) { return MNL_CB_OK; }

}  // namespace

// Returns a null pointer, not an error, when the family is unknown (ENOENT); WgClient takes that
// to mean only userspace devices are reachable. No error slot is passed because onFamily never
// fails.
Result<std::unique_ptr<WgNetlink>> WgNetlink::open() {
  auto sock = NlSocket::open();
  if (!sock) return fail(sock.error());
  // Large enough for both headers and the short family name.
  alignas(nlmsghdr) char buf[256];
  nlmsghdr* nlh = putGenlHeader(buf, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY, 1);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  uint16_t family = 0;
  auto st = sock->request(nlh, onFamilyMsg, &family, nullptr);
  if (!st) {
    // No module and nothing to autoload: only userspace devices exist.
    if (st.error().sysErrno() == ENOENT) return std::unique_ptr<WgNetlink>();
    return fail(wrapf(st.error(), "resolve family {}", WG_GENL_NAME));
  }
  if (family == 0) return fail(errorf("resolve family {}: no family id in the reply", WG_GENL_NAME));
  return std::unique_ptr<WgNetlink>(new WgNetlink(family));
}

Result<WgDevice> WgNetlink::get(const std::string& name) {
  // Linux interface names fit in 16 bytes including the NUL, so an empty or longer name fails as
  // ENODEV without a kernel round trip.
  if (name.empty() || name.size() >= 16) return fail(sysError("netlink", ENODEV));
  for (int attempt = 1;; ++attempt) {
    // Each attempt uses a new socket, so replies left over from an interrupted dump are discarded
    // with the old one.
    auto sock = NlSocket::open();
    if (!sock) return fail(sock.error());
    alignas(nlmsghdr) char buf[256];
    nlmsghdr* nlh = putGenlHeader(buf, family_, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, WG_CMD_GET_DEVICE,
                                  WG_GENL_VERSION);
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name.c_str());
    GetCtx ctx;
    auto st = sock->request(nlh, onDeviceMsg, &ctx, &ctx.err);
    if (st) {
      // If no name attribute came back, the requested name is used.
      if (ctx.dev.name.empty()) ctx.dev.name = name;
      return std::move(ctx.dev);
    }
    // Only EINTR is retried, which libmnl reports for a dump the kernel flagged as interrupted;
    // after kDumpAttempts (8) tries, the error is returned.
    if (st.error().sysErrno() != EINTR || attempt == kDumpAttempts) return fail(st.error());
  }
}

// Parses each string as one message through the same callbacks get() uses. Each string is copied
// into aligned storage with one extra element for rounding, and mnl_nlmsg_ok rejects a header
// whose length exceeds the string.
Result<WgDevice> parseDeviceMessages_ForTest(const std::vector<std::string>& msgs) {
  GetCtx ctx;
  for (const std::string& m : msgs) {
    std::vector<uint64_t> storage(m.size() / sizeof(uint64_t) + 1);
    std::memcpy(storage.data(), m.data(), m.size());
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(storage.data());
    if (!mnl_nlmsg_ok(nlh, static_cast<int>(m.size()))) return fail(Error("netlink: truncated message"));
    if (onDeviceMsg(nlh, &ctx) != MNL_CB_OK) {
      return fail(ctx.err ? *ctx.err : Error("netlink: malformed reply"));
    }
  }
  return std::move(ctx.dev);
}

// Every message is built before anything is sent, so a size failure changes nothing. Messages go
// out in order on one socket, each waiting for its ACK, and the first failure stops the rest while
// earlier messages stay applied.
Status WgNetlink::set(const std::string& name, const WgDeviceChange& change) {
  if (name.empty() || name.size() >= 16) return fail(sysError("netlink", ENODEV));
  auto msgs = buildSetMessages(family_, name, change, kSetMessageSize);
  if (!msgs) return fail(msgs.error());
  auto sock = NlSocket::open();
  if (!sock) return fail(sock.error());
  // Reused for every message; buildSetMessages keeps each within kSetMessageSize. A writable,
  // aligned copy is needed because request() stores the sequence number into the header.
  std::vector<uint64_t> storage(kSetMessageSize / sizeof(uint64_t));
  for (const std::string& m : *msgs) {
    std::memcpy(storage.data(), m.data(), m.size());
    auto st = sock->request(reinterpret_cast<nlmsghdr*>(storage.data()), onAck, nullptr, nullptr);
    if (!st) return fail(st.error());
  }
  return {};
}

}  // namespace tq
