// Routing netlink over libmnl.
//
// Every call opens, uses and closes its own socket: no state is shared
// between threads, and a reply can never be read by the wrong caller. Every
// request asks for an acknowledgement, so each exchange ends in exactly one
// NLMSG_ERROR (ack or refusal) or NLMSG_DONE, whatever the request type.
#include "net/rtnl.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <span>

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace tq::rtnl {

bool Link::up() const { return (flags & IFF_UP) != 0; }

namespace {

// MNL_SOCKET_BUFFER_SIZE is a run-time sysconf() call. The kernel fills a
// dump skb up to 32 KiB when the reader's buffer allows it; twice that
// leaves room for one oversized link message (many VFs, long alt names).
constexpr std::size_t kBufSize = 65536;

// A dump that raced with a change (NLM_F_DUMP_INTR) is retried this often
// before the inconsistency is reported.
constexpr int kDumpAttempts = 5;

// Sequence numbers only need to differ between requests on one socket; a
// process-wide counter seeded from the clock also keeps them distinct in
// traces. Zero would switch off libmnl's sequence check.
unsigned nextSeq() {
  static std::atomic<unsigned> seq{static_cast<unsigned>(std::time(nullptr))};
  unsigned s = seq.fetch_add(1, std::memory_order_relaxed);
  return s == 0 ? seq.fetch_add(1, std::memory_order_relaxed) : s;
}

// One expected attribute: its type, libmnl data type and exact payload
// length (0: whatever mnl_attr_validate accepts for the data type).
struct Rule {
  uint16_t type;
  mnl_attr_data_type kind;
  std::size_t len;
  const char* name;
};

constexpr Rule kLinkRules[] = {
    {IFLA_IFNAME, MNL_TYPE_NUL_STRING, 0, "IFLA_IFNAME"},
    {IFLA_MTU, MNL_TYPE_U32, 0, "IFLA_MTU"},
    {IFLA_LINKINFO, MNL_TYPE_NESTED, 0, "IFLA_LINKINFO"},
};
constexpr Rule kLinkInfoRules[] = {
    {IFLA_INFO_KIND, MNL_TYPE_NUL_STRING, 0, "IFLA_INFO_KIND"},
};
constexpr Rule kAddr4Rules[] = {
    {IFA_ADDRESS, MNL_TYPE_BINARY, 4, "IFA_ADDRESS"},
    {IFA_LOCAL, MNL_TYPE_BINARY, 4, "IFA_LOCAL"},
};
constexpr Rule kAddr6Rules[] = {
    {IFA_ADDRESS, MNL_TYPE_BINARY, 16, "IFA_ADDRESS"},
    {IFA_LOCAL, MNL_TYPE_BINARY, 16, "IFA_LOCAL"},
};
constexpr Rule kRouteRules[] = {
    {RTA_OIF, MNL_TYPE_U32, 0, "RTA_OIF"},
};

// The attributes of one message or nest that a rule table names, each
// validated before it is kept; unknown types are skipped.
class Attrs {
 public:
  explicit Attrs(std::span<const Rule> rules) : rules_(rules) {}

  bool parse(const nlmsghdr* nlh, std::size_t headerLen) {
    return mnl_attr_parse(nlh, static_cast<unsigned>(headerLen), &Attrs::onAttr, this) >= MNL_CB_STOP;
  }
  bool parseNested(const nlattr* nest) { return mnl_attr_parse_nested(nest, &Attrs::onAttr, this) >= MNL_CB_STOP; }

  const nlattr* get(uint16_t type) const { return type < found_.size() ? found_[type] : nullptr; }
  // The name of the attribute that failed validation.
  const char* bad() const { return bad_; }

 private:
  static int onAttr(const nlattr* attr, void* data) {
    auto* self = static_cast<Attrs*>(data);
    const uint16_t type = mnl_attr_get_type(attr);
    for (const Rule& r : self->rules_) {
      if (r.type != type || type >= self->found_.size()) continue;
      const int rc = r.len == 0 ? mnl_attr_validate(attr, r.kind) : mnl_attr_validate2(attr, r.kind, r.len);
      if (rc < 0) {
        self->bad_ = r.name;
        return MNL_CB_ERROR;
      }
      self->found_[type] = attr;
    }
    return MNL_CB_OK;
  }

  std::span<const Rule> rules_;
  std::array<const nlattr*, 32> found_{};
  const char* bad_ = "attribute";
};

// Handles one data message of a reply; returns "" or what was malformed.
using OnMessage = std::function<std::string(const nlmsghdr*)>;

struct Exchange {
  const OnMessage* onMessage = nullptr;
  int kernelErr = 0;      // errno the kernel answered with
  std::string malformed;  // set when a reply failed validation
};

int onData(const nlmsghdr* nlh, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  if (ex->onMessage == nullptr || !*ex->onMessage) return MNL_CB_OK;
  ex->malformed = (*ex->onMessage)(nlh);
  return ex->malformed.empty() ? MNL_CB_OK : MNL_CB_ERROR;
}

int onError(const nlmsghdr* nlh, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
    ex->malformed = "short NLMSG_ERROR";
    return MNL_CB_ERROR;
  }
  const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
  if (err->error == 0) return MNL_CB_STOP;  // the acknowledgement
  // Kernel errors are negative errno values; anything else is garbage.
  ex->kernelErr = err->error < 0 ? -err->error : EPROTO;
  return MNL_CB_ERROR;
}

int onDone(const nlmsghdr* nlh, void* data) {
  // A dump that failed half-way reports its error in NLMSG_DONE.
  auto* ex = static_cast<Exchange*>(data);
  if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(int)) {
    int err = 0;
    std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
    if (err < 0) {
      ex->kernelErr = -err;
      return MNL_CB_ERROR;
    }
  }
  return MNL_CB_STOP;
}

struct SocketCloser {
  void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};

// A request being built in its own buffer.
class Request {
 public:
  Request(uint16_t type, uint16_t flags) : buf_(kBufSize) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  }
  // nlh_ points into buf_'s heap block, which a move keeps and a copy would not.
  Request(Request&&) = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  template <class T>
  T* header() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }
  void put(uint16_t type, const void* data, std::size_t len) {
    fits_ = fits_ && mnl_attr_put_check(nlh_, buf_.size(), type, len, data);
  }
  void putU32(uint16_t type, uint32_t v) { fits_ = fits_ && mnl_attr_put_u32_check(nlh_, buf_.size(), type, v); }
  void putStr(uint16_t type, const std::string& s) {
    fits_ = fits_ && mnl_attr_put_strz_check(nlh_, buf_.size(), type, s.c_str());
  }
  nlattr* beginNest(uint16_t type) {
    nlattr* nest = mnl_attr_nest_start_check(nlh_, buf_.size(), type);
    fits_ = fits_ && nest != nullptr;
    return nest;
  }
  void endNest(nlattr* nest) {
    if (nest != nullptr) mnl_attr_nest_end(nlh_, nest);
  }

  // Sends the request and feeds each data message of the reply to
  // onMessage until the kernel acknowledges, refuses or ends the dump.
  // Kernel refusals read as the bare strerror text: the caller knows what
  // it asked for.
  Status run(const OnMessage& onMessage) {
    if (!fits_) return fail(Error("netlink request too large"));
    std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!nl) return fail(sysError("open netlink socket", errno));
    if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(sysError("bind netlink socket", errno));
    const unsigned portid = mnl_socket_get_portid(nl.get());
    const unsigned seq = nextSeq();
    nlh_->nlmsg_seq = seq;
    if (mnl_socket_sendto(nl.get(), nlh_, nlh_->nlmsg_len) < 0) return fail(sysError("netlink send", errno));

    std::vector<char> reply(kBufSize);
    mnl_cb_t ctl[NLMSG_MIN_TYPE] = {};
    ctl[NLMSG_ERROR] = onError;
    ctl[NLMSG_DONE] = onDone;
    Exchange ex;
    ex.onMessage = &onMessage;
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl.get(), reply.data(), reply.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("netlink receive", errno));
      }
      errno = 0;
      const int rc = mnl_cb_run2(reply.data(), static_cast<std::size_t>(n), seq, portid, onData, &ex, ctl,
                                 static_cast<unsigned>(std::size(ctl)));
      if (rc == MNL_CB_STOP) return {};
      if (rc == MNL_CB_OK) continue;
      if (!ex.malformed.empty()) return fail(errorf("malformed netlink reply: {}", ex.malformed));
      if (ex.kernelErr != 0) return fail(sysError("", ex.kernelErr));
      // libmnl's own checks: foreign port (ESRCH), wrong sequence (EPROTO),
      // interrupted dump (EINTR).
      return fail(sysError("netlink reply", errno != 0 ? errno : EPROTO));
    }
  }

 private:
  std::vector<char> buf_;
  nlmsghdr* nlh_;
  bool fits_ = true;
};

std::string parseLink(const nlmsghdr* nlh, std::optional<Link>& out) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return {};
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return "short RTM_NEWLINK";
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs attrs(kLinkRules);
  if (!attrs.parse(nlh, sizeof(ifinfomsg))) return fmt::format("RTM_NEWLINK {}", attrs.bad());
  const nlattr* name = attrs.get(IFLA_IFNAME);
  if (ifi->ifi_index <= 0 || name == nullptr) return "RTM_NEWLINK without index or name";

  Link link;
  link.index = ifi->ifi_index;
  link.name = mnl_attr_get_str(name);
  link.flags = ifi->ifi_flags;
  if (const nlattr* mtu = attrs.get(IFLA_MTU)) link.mtu = mnl_attr_get_u32(mtu);
  if (const nlattr* info = attrs.get(IFLA_LINKINFO)) {
    Attrs nested(kLinkInfoRules);
    if (!nested.parseNested(info)) return fmt::format("IFLA_LINKINFO {}", nested.bad());
    if (const nlattr* kind = nested.get(IFLA_INFO_KIND)) link.kind = mnl_attr_get_str(kind);
  }
  out = std::move(link);
  return {};
}

Result<std::optional<Link>> getLink(Request& req) {
  std::optional<Link> link;
  Status s = req.run([&](const nlmsghdr* nlh) { return parseLink(nlh, link); });
  if (!s) {
    if (s.error().sysErrno() == ENODEV) return std::optional<Link>();
    return fail(s.error());
  }
  if (!link) return fail(Error("malformed netlink reply: no RTM_NEWLINK"));
  return link;
}

// A link change request for one interface index.
Request linkRequest(uint16_t type, int index, uint16_t flags = 0, unsigned ifiFlags = 0, unsigned ifiChange = 0) {
  Request req(type, flags);
  auto* ifi = req.header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = ifiFlags;
  ifi->ifi_change = ifiChange;
  return req;
}

int familyOf(const IPAddr& a) { return a.is4() ? AF_INET : AF_INET6; }

// The address in network byte order, 4 or 16 bytes.
std::span<const uint8_t> addrBytes(const IPAddr& a) {
  const auto& b = a.bytes16();
  return a.is4() ? std::span<const uint8_t>(b.data() + 12, 4) : std::span<const uint8_t>(b.data(), 16);
}

IPAddr addrFrom(int family, const nlattr* attr) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  if (family == AF_INET) {
    return IPAddr::v4(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                      static_cast<uint32_t>(p[2]) << 8 | p[3]);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, b.size());
  return IPAddr::v6(b);
}

std::string parseAddr(const nlmsghdr* nlh, int index, std::vector<IPPrefix>& out) {
  if (nlh->nlmsg_type != RTM_NEWADDR) return {};
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) return "short RTM_NEWADDR";
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  // Without strict checking the kernel dumps every link's addresses.
  if (static_cast<int>(ifa->ifa_index) != index) return {};
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return {};

  const bool v4 = ifa->ifa_family == AF_INET;
  Attrs attrs(v4 ? std::span<const Rule>(kAddr4Rules) : std::span<const Rule>(kAddr6Rules));
  if (!attrs.parse(nlh, sizeof(ifaddrmsg))) return fmt::format("RTM_NEWADDR {}", attrs.bad());
  // IPv4: IFA_ADDRESS is the peer of a point-to-point address, IFA_LOCAL
  // our own. IPv6 sends IFA_LOCAL only alongside a peer address.
  const nlattr* a = v4 && attrs.get(IFA_LOCAL) ? attrs.get(IFA_LOCAL) : attrs.get(IFA_ADDRESS);
  if (a == nullptr) return {};
  const IPAddr ip = addrFrom(ifa->ifa_family, a);
  if (ifa->ifa_prefixlen > ip.bitLen()) return fmt::format("RTM_NEWADDR prefix length {}", ifa->ifa_prefixlen);
  out.emplace_back(ip, ifa->ifa_prefixlen);
  return {};
}

Status changeAddr(uint16_t type, uint16_t flags, int index, const IPPrefix& addr) {
  Request req(type, flags);
  auto* ifa = req.header<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(familyOf(addr.addr()));
  ifa->ifa_prefixlen = static_cast<uint8_t>(addr.bits());
  ifa->ifa_index = static_cast<uint32_t>(index);
  const std::span<const uint8_t> b = addrBytes(addr.addr());
  // IPv4 needs both: IFA_LOCAL is the address, IFA_ADDRESS the peer, which
  // equals the address on anything but a point-to-point configuration.
  req.put(IFA_LOCAL, b.data(), b.size());
  req.put(IFA_ADDRESS, b.data(), b.size());
  return req.run(nullptr);
}

}  // namespace

Result<std::optional<Link>> linkByName(const std::string& name) {
  // The kernel rejects such names with EINVAL or ERANGE; no link can carry one.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::optional<Link>();
  Request req = linkRequest(RTM_GETLINK, 0);
  req.putStr(IFLA_IFNAME, name);
  return getLink(req);
}

Result<std::optional<Link>> linkByIndex(int index) {
  if (index <= 0) return std::optional<Link>();
  Request req = linkRequest(RTM_GETLINK, index);
  return getLink(req);
}

Status createLink(const std::string& name, const std::string& kind, uint32_t mtu) {
  Request req = linkRequest(RTM_NEWLINK, 0, NLM_F_CREATE | NLM_F_EXCL);
  req.putStr(IFLA_IFNAME, name);
  if (mtu != 0) req.putU32(IFLA_MTU, mtu);
  nlattr* info = req.beginNest(IFLA_LINKINFO);
  req.putStr(IFLA_INFO_KIND, kind);
  req.endNest(info);
  return req.run(nullptr);
}

Status setMTU(int index, uint32_t mtu) {
  Request req = linkRequest(RTM_NEWLINK, index);
  req.putU32(IFLA_MTU, mtu);
  return req.run(nullptr);
}

Status setUp(int index) {
  // ifi_change limits the request to IFF_UP; the other flags stay as they are.
  Request req = linkRequest(RTM_NEWLINK, index, 0, IFF_UP, IFF_UP);
  return req.run(nullptr);
}

Status deleteLink(int index) {
  Request req = linkRequest(RTM_DELLINK, index);
  return req.run(nullptr);
}

Result<std::vector<IPPrefix>> listAddrs(int index, int family) {
  std::vector<IPPrefix> out;
  for (int attempt = 1;; ++attempt) {
    out.clear();
    Request req(RTM_GETADDR, NLM_F_DUMP);
    req.header<ifaddrmsg>()->ifa_family = static_cast<uint8_t>(family);
    Status s = req.run([&](const nlmsghdr* nlh) { return parseAddr(nlh, index, out); });
    if (s) return out;
    // An address changed during the dump: the listing may be inconsistent.
    if (s.error().sysErrno() != EINTR || attempt == kDumpAttempts) return fail(s.error());
  }
}

Status addAddr(int index, const IPPrefix& addr) {
  return changeAddr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, addr);
}

Status delAddr(int index, const IPPrefix& addr) { return changeAddr(RTM_DELADDR, 0, index, addr); }

Result<std::optional<int>> routeTo(const IPAddr& dst) {
  Request req(RTM_GETROUTE, 0);
  auto* rtm = req.header<rtmsg>();
  rtm->rtm_family = static_cast<uint8_t>(familyOf(dst));
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.bitLen());
  const std::span<const uint8_t> b = addrBytes(dst);
  req.put(RTA_DST, b.data(), b.size());

  std::optional<int> oif;
  Status s = req.run([&](const nlmsghdr* nlh) -> std::string {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return {};
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return "short RTM_NEWROUTE";
    Attrs attrs(kRouteRules);
    if (!attrs.parse(nlh, sizeof(rtmsg))) return fmt::format("RTM_NEWROUTE {}", attrs.bad());
    if (const nlattr* a = attrs.get(RTA_OIF)) oif = static_cast<int>(mnl_attr_get_u32(a));
    return {};
  });
  if (!s) {
    // Unreachable destination, or the family is switched off entirely.
    const int err = s.error().sysErrno();
    if (err == ENETUNREACH || err == EHOSTUNREACH || err == EAFNOSUPPORT) return std::optional<int>();
    return fail(s.error());
  }
  return oif;
}

}  // namespace tq::rtnl
