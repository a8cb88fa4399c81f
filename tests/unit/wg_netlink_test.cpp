// The SET messages are read back with libmnl and replayed the way the
// kernel applies them, so a split that loses, duplicates or clears
// networks shows up as a wrong final device.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include "net/wg_netlink.h"

namespace tq {
namespace {

constexpr uint16_t kFamily = 0x1d;

// One peer nest as read back from a SET message. psk is optional so that an absent preshared key
// can be told apart from a zero key that was actually sent.
struct PeerEntry {
  WgKey key;
  uint32_t flags = 0;
  std::optional<WgKey> psk;
  std::vector<IPPrefix> ips;
};

// deviceFlags only records that WGDEVICE_A_FLAGS was present, not its value, because parseAll
// rejects the attribute whatever it holds.
struct Message {
  std::string ifname;
  std::optional<WgKey> privateKey;
  std::optional<uint16_t> port;
  bool deviceFlags = false;
  std::vector<PeerEntry> peers;
};

// A key attribute must be exactly 32 bytes. A wrong length records a non-fatal failure and parsing
// goes on.
WgKey keyAt(const nlattr* a) {
  EXPECT_EQ(mnl_attr_get_payload_len(a), 32u);
  WgKey k;
  std::memcpy(k.bytes.data(), mnl_attr_get_payload(a), 32);
  return k;
}

// Fills the (family, address bytes, prefix length) tuple of one allowed IP. Any other attribute
// type fails the test, so the builder cannot slip in stray attributes.
int onIPAttr(const nlattr* a, void* data) {
  auto* f = static_cast<std::tuple<uint16_t, std::vector<uint8_t>, int>*>(data);
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  switch (mnl_attr_get_type(a)) {
    case WGALLOWEDIP_A_FAMILY: std::get<0>(*f) = mnl_attr_get_u16(a); break;
    case WGALLOWEDIP_A_IPADDR: std::get<1>(*f).assign(p, p + mnl_attr_get_payload_len(a)); break;
    case WGALLOWEDIP_A_CIDR_MASK: std::get<2>(*f) = mnl_attr_get_u8(a); break;
    default: ADD_FAILURE() << "unexpected allowed-IP attribute " << mnl_attr_get_type(a);
  }
  return MNL_CB_OK;
}

// Decodes one allowed-IP nest. IPv4 bytes arrive in network order and are assembled big-endian, so
// bytes 10,8,0,2 give 0x0A080002, which is 10.8.0.2. The prefix length is taken as sent.
int onIP(const nlattr* a, void* data) {
  std::tuple<uint16_t, std::vector<uint8_t>, int> f;
  mnl_attr_parse_nested(a, onIPAttr, &f);
  const auto& [family, addr, cidr] = f;
  std::optional<IPAddr> ip;
  if (family == AF_INET && addr.size() == 4) {
    ip = IPAddr::v4(uint32_t{addr[0]} << 24 | uint32_t{addr[1]} << 16 | uint32_t{addr[2]} << 8 | addr[3]);
  } else if (family == AF_INET6 && addr.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(addr.begin(), addr.end(), b.begin());
    ip = IPAddr::v6(b);
  }
  // A family that does not match its byte count (for example AF_INET with 16 bytes) is reported
  // and the entry is dropped. Returning OK keeps parsing, so later mistakes are reported too.
  if (!ip) {
    ADD_FAILURE() << "bad allowed IP: family " << family << ", " << addr.size() << " bytes";
    return MNL_CB_OK;
  }
  static_cast<PeerEntry*>(data)->ips.emplace_back(*ip, cidr);
  return MNL_CB_OK;
}

// Allowed IPs are parsed into the same PeerEntry, so networks are appended in wire order.
int onPeerAttr(const nlattr* a, void* data) {
  auto* p = static_cast<PeerEntry*>(data);
  switch (mnl_attr_get_type(a)) {
    case WGPEER_A_PUBLIC_KEY: p->key = keyAt(a); break;
    case WGPEER_A_PRESHARED_KEY: p->psk = keyAt(a); break;
    case WGPEER_A_FLAGS: p->flags = mnl_attr_get_u32(a); break;
    case WGPEER_A_ALLOWEDIPS: mnl_attr_parse_nested(a, onIP, p); break;
    default: ADD_FAILURE() << "unexpected peer attribute " << mnl_attr_get_type(a);
  }
  return MNL_CB_OK;
}

// Every peer nest becomes its own entry, even when its key repeats. This keeps continuation
// entries separate so replay can check them.
int onPeer(const nlattr* a, void* data) {
  PeerEntry e;
  mnl_attr_parse_nested(a, onPeerAttr, &e);
  static_cast<Message*>(data)->peers.push_back(e);
  return MNL_CB_OK;
}

int onDeviceAttr(const nlattr* a, void* data) {
  auto* m = static_cast<Message*>(data);
  switch (mnl_attr_get_type(a)) {
    case WGDEVICE_A_IFNAME: m->ifname = mnl_attr_get_str(a); break;
    case WGDEVICE_A_PRIVATE_KEY: m->privateKey = keyAt(a); break;
    case WGDEVICE_A_LISTEN_PORT: m->port = mnl_attr_get_u16(a); break;
    case WGDEVICE_A_FLAGS: m->deviceFlags = true; break;
    case WGDEVICE_A_PEERS: mnl_attr_parse_nested(a, onPeer, m); break;
    default: ADD_FAILURE() << "unexpected device attribute " << mnl_attr_get_type(a);
  }
  return MNL_CB_OK;
}

// Parses every message, checking the framing on the way.
std::vector<Message> parseAll(const std::vector<std::string>& raw, std::size_t maxSize) {
  std::vector<Message> out;
  for (const std::string& r : raw) {
    EXPECT_LE(r.size(), maxSize);
    // The bytes are copied into a uint64_t buffer so the header casts are 8-byte aligned. The
    // extra element also leaves room for a size that is not a multiple of 8.
    std::vector<uint64_t> buf(r.size() / 8 + 1);
    std::memcpy(buf.data(), r.data(), r.size());
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
    // mnl_nlmsg_ok checks that the header and its stated length fit in the received bytes.
    EXPECT_TRUE(mnl_nlmsg_ok(nlh, static_cast<int>(r.size())));
    // Each string must hold exactly one message, with no trailing bytes after nlmsg_len.
    EXPECT_EQ(nlh->nlmsg_len, r.size());
    EXPECT_EQ(nlh->nlmsg_type, kFamily);
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    const auto* genl = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
    EXPECT_EQ(genl->cmd, WG_CMD_SET_DEVICE);
    EXPECT_EQ(genl->version, WG_GENL_VERSION);
    Message m;
    // Device attributes begin after the generic-netlink header. A negative return means a
    // malformed attribute stream.
    EXPECT_GE(mnl_attr_parse(nlh, sizeof(genlmsghdr), onDeviceAttr, &m), 0);
    EXPECT_EQ(m.ifname, "wg0");
    EXPECT_FALSE(m.deviceFlags) << "WGDEVICE_F_REPLACE_PEERS would drop unnamed peers";
    out.push_back(std::move(m));
  }
  return out;
}

// Only what a SET can change is compared. The defaulted == also compares the order of ips, so a
// reordered split fails.
struct KernelPeer {
  WgKey psk;
  std::vector<IPPrefix> ips;
  bool operator==(const KernelPeer&) const = default;
};
using KernelState = std::map<std::array<uint8_t, 32>, KernelPeer>;

// Applies the messages as the kernel does and checks the split rules: a
// peer's first entry replaces its networks and carries its key; an entry
// continuing it directly follows it and only appends.
KernelState replay(const std::vector<Message>& msgs, KernelState state) {
  // open is reset on removal, so a continuation can never follow a removed peer.
  std::optional<WgKey> open;  // the peer a continuation may extend
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) {
      EXPECT_FALSE(msgs[i].privateKey || msgs[i].port) << "device attributes only in the first message";
    }
    for (const PeerEntry& e : msgs[i].peers) {
      // A removal must carry only WGPEER_F_REMOVE_ME and no networks. Otherwise the replay's
      // result could hide networks sent with it.
      if (e.flags & WGPEER_F_REMOVE_ME) {
        EXPECT_EQ(e.flags, WGPEER_F_REMOVE_ME);
        EXPECT_TRUE(e.ips.empty());
        state.erase(e.key.bytes);
        open.reset();
        continue;
      }
      // operator[] creates a missing peer. This matches an update without UPDATE_ONLY, which adds
      // the peer.
      KernelPeer& p = state[e.key.bytes];
      // A peer's first entry replaces its networks and must carry the psk. A zero psk clears it,
      // so the key is sent even when empty.
      if (e.flags & WGPEER_F_REPLACE_ALLOWEDIPS) {
        EXPECT_EQ(e.flags, WGPEER_F_REPLACE_ALLOWEDIPS) << "never UPDATE_ONLY: an update adds a missing peer";
        EXPECT_TRUE(e.psk.has_value());
        p.ips.clear();
      } else {
        EXPECT_EQ(e.flags, 0u);
        EXPECT_TRUE(open && *open == e.key) << "continuation of a peer that is not the previous one";
        EXPECT_FALSE(e.psk.has_value());
        EXPECT_FALSE(e.ips.empty()) << "continuation without networks";
      }
      if (e.psk) p.psk = *e.psk;
      p.ips.insert(p.ips.end(), e.ips.begin(), e.ips.end());
      open = e.key;
    }
  }
  return state;
}

// The intended result: entries are applied in order, so a later entry for the same key overwrites
// an earlier one.
KernelState expectedAfter(const WgDeviceChange& ch, KernelState state) {
  for (const WgPeerChange& p : ch.peers) {
    if (p.remove) {
      state.erase(p.publicKey.bytes);
    } else {
      state[p.publicKey.bytes] = {p.presharedKey, p.allowedIPs};
    }
  }
  return state;
}

// n's bytes are copied in host order at the start, and the last byte is set to 0x5a. That keeps
// even keyN(0) different from the zero key WgKey{}.
WgKey keyN(uint32_t n) {
  WgKey k;
  std::memcpy(k.bytes.data(), &n, sizeof n);
  k.bytes[31] = 0x5a;
  return k;
}

IPPrefix v4(uint32_t host, int bits = 32) { return IPPrefix(IPAddr::v4(0x0a000000 | host), bits); }
// Builds fd00::/128 with host's bytes, in host order, in the last four bytes.
IPPrefix v6(uint32_t host) {
  std::array<uint8_t, 16> b{0xfd};
  std::memcpy(b.data() + 12, &host, sizeof host);
  return IPPrefix(IPAddr::v6(b), 128);
}

// The psk is keyN(n + 1000000), so it differs from every peer key the tests use. For example
// update(2) carries keyN(1000002), as checked below.
WgPeerChange update(uint32_t n, std::vector<IPPrefix> ips) {
  WgPeerChange c;
  c.publicKey = keyN(n);
  c.presharedKey = keyN(n + 1000000);
  c.allowedIPs = std::move(ips);
  return c;
}

WgPeerChange removal(uint32_t n) {
  WgPeerChange c;
  c.publicKey = keyN(n);
  c.remove = true;
  return c;
}

// Removal, full update and cleared update all fit one 8192-byte message, and peers keep their
// input order.
TEST(WgNetlinkSet, SmallChangeAttributes) {
  WgDeviceChange ch;
  ch.privateKey = keyN(7);
  ch.listenPort = 51820;
  ch.peers.push_back(removal(1));
  auto six = IPPrefix::parse("fd11:5ee:bad:c0de::a08:2/128").value();
  ch.peers.push_back(update(2, {v4(0x080002), six, v4(0x090000, 16)}));
  WgPeerChange cleared = update(3, {});
  cleared.presharedKey = WgKey{};
  ch.peers.push_back(cleared);

  auto msgs = parseAll(buildSetMessages_ForTest(kFamily, "wg0", ch, 8192), 8192);
  ASSERT_EQ(msgs.size(), 1u);
  const Message& m = msgs[0];
  EXPECT_EQ(m.privateKey, keyN(7));
  EXPECT_EQ(m.port, 51820);
  ASSERT_EQ(m.peers.size(), 3u);
  EXPECT_EQ(m.peers[0].key, keyN(1));
  EXPECT_EQ(m.peers[0].flags, WGPEER_F_REMOVE_ME);
  EXPECT_FALSE(m.peers[0].psk);
  EXPECT_EQ(m.peers[1].flags, WGPEER_F_REPLACE_ALLOWEDIPS);
  EXPECT_EQ(m.peers[1].psk, keyN(1000002));
  EXPECT_EQ(m.peers[1].ips, (std::vector<IPPrefix>{v4(0x080002), six, v4(0x090000, 16)}));
  // Clearing: the zero key is sent, and REPLACE with no networks empties them.
  EXPECT_EQ(m.peers[2].psk, WgKey{});
  EXPECT_EQ(m.peers[2].flags, WGPEER_F_REPLACE_ALLOWEDIPS);
  EXPECT_TRUE(m.peers[2].ips.empty());
}

// Even a change with nothing in it yields one message carrying the interface name.
TEST(WgNetlinkSet, EmptyChangeStillNamesTheDevice) {
  auto msgs = parseAll(buildSetMessages_ForTest(kFamily, "wg0", {}, 8192), 8192);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].peers.empty());
  EXPECT_FALSE(msgs[0].privateKey);
}

// Every tenth peer is the removal of a peer that existed before. The other 9000 each get one IPv4
// and one IPv6 network, which needs well over 100 messages of 8192 bytes.
TEST(WgNetlinkSet, TenThousandPeersAreSplitAndAllArrive) {
  WgDeviceChange ch;
  ch.listenPort = 1;
  KernelState before;
  for (uint32_t i = 0; i < 10000; ++i) {
    if (i % 10 == 0) {
      before[keyN(i).bytes] = {};
      ch.peers.push_back(removal(i));
    } else {
      ch.peers.push_back(update(i, {v4(i), v6(i)}));
    }
  }
  constexpr std::size_t kMax = 8192;
  auto msgs = parseAll(buildSetMessages_ForTest(kFamily, "wg0", ch, kMax), kMax);
  ASSERT_GT(msgs.size(), 100u);
  EXPECT_EQ(msgs[0].port, 1);
  std::size_t entries = 0;
  for (const Message& m : msgs) entries += m.peers.size();
  // The count is GE rather than EQ because a peer split across messages adds continuation entries.
  EXPECT_GE(entries, ch.peers.size());
  EXPECT_EQ(replay(msgs, before), expectedAfter(ch, before));
}

// 3000 networks for peer 2 cannot fit one 8192-byte message, so peer 2 must span several entries
// with only the first replacing.
TEST(WgNetlinkSet, PeerWithManyNetworksContinuesWithoutReplace) {
  WgDeviceChange ch;
  std::vector<IPPrefix> many;
  for (uint32_t i = 0; i < 3000; ++i) many.push_back(v4(i));
  ch.peers.push_back(update(1, {v4(1)}));
  ch.peers.push_back(update(2, many));
  ch.peers.push_back(update(3, {v4(3)}));
  // The device already had networks for peer 2 that must not survive.
  KernelState before;
  before[keyN(2).bytes] = {keyN(9), {v4(0xffff)}};

  auto msgs = parseAll(buildSetMessages_ForTest(kFamily, "wg0", ch, 8192), 8192);
  ASSERT_GT(msgs.size(), 5u);
  int entriesOfPeer2 = 0;
  for (const Message& m : msgs) {
    for (const PeerEntry& e : m.peers) entriesOfPeer2 += e.key == keyN(2);
  }
  EXPECT_GT(entriesOfPeer2, 5);
  EXPECT_EQ(replay(msgs, before), expectedAfter(ch, before));
}

// Many sizes, including ones barely above the minimum, catch off-by-one
// mistakes in the fitting.
TEST(WgNetlinkSet, EverySizeGivesTheSameResult) {
  // A fixed seed keeps the random change, and any failure, reproducible.
  std::mt19937 rng(3);
  WgDeviceChange ch;
  ch.privateKey = keyN(77);
  KernelState before;
  for (uint32_t i = 0; i < 60; ++i) {
    if (rng() % 4 == 0) {
      before[keyN(i).bytes] = {keyN(5), {v4(i)}};
      ch.peers.push_back(removal(i));
      continue;
    }
    std::vector<IPPrefix> ips;
    // Each kept peer gets 0 to 39 networks with prefix lengths 8 to 32, so some peers have none
    // and are sent as a replace with no networks.
    for (uint32_t n = rng() % 40; n > 0; --n) ips.push_back(v4(rng() % 0xffffff, 8 + static_cast<int>(rng() % 25)));
    ch.peers.push_back(update(i, ips));
  }
  const KernelState want = expectedAfter(ch, before);
  // About 400 sizes from 200 to 2995 in steps of 7. Each one must replay to the same final state.
  for (std::size_t size = 200; size < 3000; size += 7) {
    SCOPED_TRACE(size);
    const auto raw = buildSetMessages_ForTest(kFamily, "wg0", ch, size);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(replay(parseAll(raw, size), before), want);
  }
}

// 80 bytes, and 0, cannot hold the headers plus one peer, so building must fail rather than drop
// the peer.
TEST(WgNetlinkSet, SizeTooSmallForOnePeerFails) {
  WgDeviceChange ch;
  ch.peers.push_back(update(1, {v4(1)}));
  EXPECT_FALSE(buildSetMessages(kFamily, "wg0", ch, 80));
  EXPECT_FALSE(buildSetMessages(kFamily, "wg0", ch, 0));
}


// ---- reading a device: replies built the way the kernel builds them ----

class DumpBuilder {
 public:
  // The first message is started immediately, so device attributes can be put through nlh() right
  // away.
  DumpBuilder() { next(); }
  // Starts the next message of the dump.
  void next() {
    // Closes the open WGDEVICE_A_PEERS nest of the current message before moving to a new buffer.
    if (nlh_ != nullptr) closeAll();
    // A zeroed 4096-byte buffer in uint64_t units for alignment. The mnl_attr_put calls here do
    // not check its size, so each message must stay within it.
    bufs_.emplace_back(kSize / 8, 0);
    nlh_ = mnl_nlmsg_put_header(bufs_.back().data());
    nlh_->nlmsg_type = kFamily;
    // NLM_F_MULTI marks the messages as parts of a dump reply.
    nlh_->nlmsg_flags = NLM_F_MULTI;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
    g->cmd = WG_CMD_GET_DEVICE;
    // Each message repeats the interface name, as every part of the dump names its device.
    mnl_attr_put_strz(nlh_, WGDEVICE_A_IFNAME, "wg0");
    // The next beginPeer opens a new peers nest inside this message.
    peers_ = nullptr;
  }
  nlmsghdr* nlh() { return nlh_; }
  // The peers nest is opened lazily, so device attributes can still be put before the first peer.
  void beginPeer(const WgKey& k) {
    if (peers_ == nullptr) peers_ = mnl_attr_nest_start(nlh_, WGDEVICE_A_PEERS);
    peer_ = mnl_attr_nest_start(nlh_, 0);
    mnl_attr_put(nlh_, WGPEER_A_PUBLIC_KEY, 32, k.bytes.data());
  }
  // Each network gets its own WGPEER_A_ALLOWEDIPS nest, so a peer with several calls carries
  // several such nests, and the parser must accumulate them.
  void allowedIP(uint16_t family, const void* addr, std::size_t len, uint8_t cidr) {
    nlattr* ips = mnl_attr_nest_start(nlh_, WGPEER_A_ALLOWEDIPS);
    nlattr* ip = mnl_attr_nest_start(nlh_, 0);
    mnl_attr_put_u16(nlh_, WGALLOWEDIP_A_FAMILY, family);
    mnl_attr_put(nlh_, WGALLOWEDIP_A_IPADDR, len, addr);
    mnl_attr_put_u8(nlh_, WGALLOWEDIP_A_CIDR_MASK, cidr);
    mnl_attr_nest_end(nlh_, ip);
    mnl_attr_nest_end(nlh_, ips);
  }
  void endPeer() { mnl_attr_nest_end(nlh_, peer_); }
  // Each message is copied as exactly nlmsg_len bytes, dropping the unused rest of its buffer.
  std::vector<std::string> done() {
    closeAll();
    std::vector<std::string> out;
    for (const auto& b : bufs_) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(b.data());
      out.emplace_back(reinterpret_cast<const char*>(b.data()), h->nlmsg_len);
    }
    return out;
  }

 private:
  void closeAll() {
    if (peers_ != nullptr) mnl_attr_nest_end(nlh_, peers_);
    peers_ = nullptr;
  }
  static constexpr std::size_t kSize = 4096;
  std::vector<std::vector<uint64_t>> bufs_;
  nlmsghdr* nlh_ = nullptr;
  nlattr* peers_ = nullptr;
  nlattr* peer_ = nullptr;
};

// The address is put in network byte order, giving 10.0.0.host.
void putV4(DumpBuilder& b, uint32_t host, uint8_t cidr) {
  const uint32_t be = htonl(0x0a000000 | host);
  b.allowedIP(AF_INET, &be, 4, cidr);
}

TEST(WgNetlinkGet, DumpOverSeveralMessagesIsMerged) {
  DumpBuilder b;
  const WgKey priv = keyN(99);
  mnl_attr_put(b.nlh(), WGDEVICE_A_PRIVATE_KEY, 32, priv.bytes.data());
  mnl_attr_put_u16(b.nlh(), WGDEVICE_A_LISTEN_PORT, 51820);
  b.beginPeer(keyN(1));
  mnl_attr_put(b.nlh(), WGPEER_A_PRESHARED_KEY, 32, keyN(11).bytes.data());
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_port = htons(51820);
  sa6.sin6_addr.s6_addr[15] = 1;
  mnl_attr_put(b.nlh(), WGPEER_A_ENDPOINT, sizeof sa6, &sa6);
  // The timespec holds seconds and nanoseconds, compared below through Time::fromUnix(1700000000,
  // 5).
  const __kernel_timespec ts{1700000000, 5};
  mnl_attr_put(b.nlh(), WGPEER_A_LAST_HANDSHAKE_TIME, sizeof ts, &ts);
  mnl_attr_put_u64(b.nlh(), WGPEER_A_RX_BYTES, 1234);
  // The maximum unsigned counter is expected back as INT64_MAX at the check below, so the reader
  // clamps rather than wraps.
  mnl_attr_put_u64(b.nlh(), WGPEER_A_TX_BYTES, UINT64_MAX);
  mnl_attr_put_u16(b.nlh(), WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
  mnl_attr_put_u32(b.nlh(), WGPEER_A_PROTOCOL_VERSION, 1);
  putV4(b, 2, 32);
  b.endPeer();
  b.beginPeer(keyN(2));
  sockaddr_in sa4{};
  sa4.sin_family = AF_INET;
  sa4.sin_port = htons(4500);
  sa4.sin_addr.s_addr = htonl(0xc0000207);
  mnl_attr_put(b.nlh(), WGPEER_A_ENDPOINT, sizeof sa4, &sa4);
  putV4(b, 3, 32);
  b.endPeer();
  // The kernel ran out of room inside peer 2's networks: the next message
  // repeats its key and carries the rest.
  b.next();
  b.beginPeer(keyN(2));
  putV4(b, 4, 32);
  const std::array<uint8_t, 16> six{0xfd};
  b.allowedIP(AF_INET6, six.data(), 16, 64);
  b.endPeer();
  // A peer with only its key must read back with every other field empty, including a zero psk.
  b.beginPeer(keyN(3));
  b.endPeer();

  auto dev = parseDeviceMessages_ForTest(b.done());
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->name, "wg0");
  EXPECT_EQ(dev->privateKey, priv);
  EXPECT_EQ(dev->listenPort, 51820);
  ASSERT_EQ(dev->peers.size(), 3u);
  const WgPeer& a = dev->peers[0];
  EXPECT_EQ(a.presharedKey, keyN(11));
  EXPECT_EQ(a.endpoint, "[::1]:51820");
  EXPECT_EQ(a.lastHandshake, Time::fromUnix(1700000000, 5));
  EXPECT_EQ(a.rxBytes, 1234);
  EXPECT_EQ(a.txBytes, INT64_MAX);
  EXPECT_EQ(a.keepalive, 25);
  EXPECT_EQ(a.allowedIPs, (std::vector<IPPrefix>{v4(2)}));
  EXPECT_EQ(dev->peers[1].endpoint, "192.0.2.7:4500");
  EXPECT_TRUE(dev->peers[1].lastHandshake.isZero());
  EXPECT_EQ(dev->peers[1].allowedIPs,
            (std::vector<IPPrefix>{v4(3), v4(4), IPPrefix(IPAddr::v6(six), 64)}));
  EXPECT_EQ(dev->peers[2].presharedKey, WgKey{});
}

// Each case adds one bad attribute to an otherwise valid dump, and the whole parse must fail.
TEST(WgNetlinkGet, MalformedAttributesAreRejected) {
  const uint8_t bytes[32] = {};
  struct Case {
    const char* name;
    void (*build)(DumpBuilder&, const uint8_t*);
  };
  const Case cases[] = {
      {"short private key", [](DumpBuilder& b, const uint8_t* z) { mnl_attr_put(b.nlh(), WGDEVICE_A_PRIVATE_KEY, 31, z); }},
      {"long listen port", [](DumpBuilder& b, const uint8_t*) { mnl_attr_put_u32(b.nlh(), WGDEVICE_A_LISTEN_PORT, 1); }},
      {"peer without key",
       [](DumpBuilder& b, const uint8_t*) {
         nlattr* peers = mnl_attr_nest_start(b.nlh(), WGDEVICE_A_PEERS);
         nlattr* p = mnl_attr_nest_start(b.nlh(), 0);
         mnl_attr_put_u64(b.nlh(), WGPEER_A_RX_BYTES, 1);
         mnl_attr_nest_end(b.nlh(), p);
         mnl_attr_nest_end(b.nlh(), peers);
       }},
      {"short preshared key",
       [](DumpBuilder& b, const uint8_t* z) {
         b.beginPeer(keyN(1));
         mnl_attr_put(b.nlh(), WGPEER_A_PRESHARED_KEY, 16, z);
         b.endPeer();
       }},
      {"endpoint of odd size",
       [](DumpBuilder& b, const uint8_t* z) {
         b.beginPeer(keyN(1));
         // 20 bytes matches neither sockaddr_in (16) nor sockaddr_in6 (28).
         mnl_attr_put(b.nlh(), WGPEER_A_ENDPOINT, 20, z);
         b.endPeer();
       }},
      {"short handshake time",
       [](DumpBuilder& b, const uint8_t* z) {
         b.beginPeer(keyN(1));
         // 8 bytes is shorter than a __kernel_timespec.
         mnl_attr_put(b.nlh(), WGPEER_A_LAST_HANDSHAKE_TIME, 8, z);
         b.endPeer();
       }},
      {"IPv4 family with 16 bytes",
       [](DumpBuilder& b, const uint8_t* z) {
         b.beginPeer(keyN(1));
         b.allowedIP(AF_INET, z, 16, 32);
         b.endPeer();
       }},
      {"IPv4 mask 33",
       [](DumpBuilder& b, const uint8_t* z) {
         b.beginPeer(keyN(1));
         b.allowedIP(AF_INET, z, 4, 33);
         b.endPeer();
       }},
      {"unknown family",
       [](DumpBuilder& b, const uint8_t* z) {
         b.beginPeer(keyN(1));
         // AF_UNIX is neither of the two accepted families.
         b.allowedIP(AF_UNIX, z, 4, 1);
         b.endPeer();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DumpBuilder b;
    c.build(b, bytes);
    auto dev = parseDeviceMessages_ForTest(b.done());
    EXPECT_FALSE(dev);
  }
}

}  // namespace
}  // namespace tq
