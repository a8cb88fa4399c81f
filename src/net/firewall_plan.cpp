/*
 * Builds the firewall plan as plain data: a fixed chain list, the rule list that the
 * configuration, uplink names and LAN networks call for, and short texts of both. Small helpers
 * join expression fragments in evaluation order: a meta load and an equality test for an
 * interface, then the address tests of addrMatch, then a verdict or masquerade. Rule order inside
 * a chain carries meaning, because the first rule with a verdict decides the packet. Only a listen
 * port out of range or an unusable server network makes firewallRules fail.
 */
#include "net/firewall_plan.h"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

#include "util/strings.h"

namespace tq {

namespace {

// Protocol numbers as the kernel stores them (NFPROTO_IPV4, NFPROTO_IPV6,
// IPPROTO_UDP); kept here so this file stays free of kernel headers.
constexpr uint8_t kNfProtoIPv4 = 2;
constexpr uint8_t kNfProtoIPv6 = 10;
constexpr uint8_t kProtoUDP = 17;

// Connection-tracking state bits: established and related.
constexpr uint32_t kCtEstablishedRelated = 2 | 4;

FwExpr meta(FwMetaKey key) { return FwMeta{key}; }
FwExpr cmpEq(std::vector<uint8_t> data) { return FwCmp{false, std::move(data)}; }
FwExpr verdict(FwVerdict v) { return FwImmediate{v}; }

// Takes from by value and moves each expression onto the end of to, keeping their order.
void append(std::vector<FwExpr>& to, std::vector<FwExpr> from) {
  for (FwExpr& e : from) to.push_back(std::move(e));
}

// The name is compared as the full zero-padded kIfNameBytes, so "wg0" does not match "wg01": byte
// 3 is 0 in one and '1' in the other.
std::vector<FwExpr> ifMatch(FwMetaKey key, std::string_view name) {
  return {meta(key), cmpEq(ifNameBytes(name))};
}

// Writes v least significant byte first, then reverses on big-endian hosts, giving native order to
// match the host-order ct state bits; 6 becomes 06 00 00 00 on a little-endian host.
std::vector<uint8_t> hostOrder32(uint32_t v) {
  std::vector<uint8_t> b(4);
  for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
  return b;
}

// Two lowercase hex digits per byte, no separators: {0xff, 0x00, 0x0a} gives "ff000a".
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Rejects text that does not parse and a prefix of the wrong family, such as an IPv6 network given
// as the server's ipv4.
Result<IPPrefix> serverNetwork(const std::string& text, bool v6) {
  std::optional<IPPrefix> p = IPPrefix::parse(text);
  if (!p || p->addr().is6() != v6) {
    return fail(errorf("server {} network {} is not valid", v6 ? "ipv6" : "ipv4", quote(text)));
  }
  return *p;
}

}  // namespace

// Built once on first call; callers share the same vector by reference.
const std::vector<FwChain>& firewallChains() {
  static const std::vector<FwChain> chains = {
      {"input", "filter", FwHook::Input, 0},
      {"forward", "filter", FwHook::Forward, 0},
      {"postrouting", "nat", FwHook::PostRouting, 100},
  };
  return chains;
}

std::vector<uint8_t> ifNameBytes(std::string_view name) {
  std::vector<uint8_t> b(kIfNameBytes, 0);
  for (std::size_t i = 0; i < name.size() && i < kIfNameBytes; ++i) b[i] = static_cast<uint8_t>(name[i]);
  return b;
}

std::vector<FwExpr> addrMatch(const IPPrefix& net, bool source) {
  const IPPrefix n = net.masked();
  const bool v4 = n.addr().is4();
  const uint32_t len = v4 ? 4 : 16;
  uint32_t offset = 0;
  if (v4) {
    offset = source ? 12 : 16;
  } else {
    offset = source ? 8 : 24;
  }
  // An IPv4 address keeps its mapped form in bytes16(): its four bytes are
  // the last four.
  const auto& all = n.addr().bytes16();
  std::vector<uint8_t> addr(all.end() - len, all.end());
  std::vector<uint8_t> mask(len, 0);
  // Sets the top bits() bits: for /24 the mask is ff ff ff 00, and with an all-zero xor the
  // bitwise step is a plain AND.
  for (int bit = 0; bit < n.bits(); ++bit) mask[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));

  return {
      meta(FwMetaKey::NfProto),
      cmpEq({v4 ? kNfProtoIPv4 : kNfProtoIPv6}),
      FwPayload{FwPayloadBase::Network, offset, len},
      FwBitwise{std::move(mask), std::vector<uint8_t>(len, 0)},
      cmpEq(std::move(addr)),
  };
}

Result<std::vector<FwRule>> firewallRules(const Config& cfg, const std::string& uplinkV4,
                                          const std::string& uplinkV6, const std::vector<IPPrefix>& lan) {
  const Server& s = cfg.server;
  const std::string& wg = s.interface;
  std::vector<FwRule> rules;

  if (s.openPort) {
    // Checked before narrowing to 16 bits, which would otherwise wrap 65536 to 0.
    if (s.listenPort < 1 || s.listenPort > 65535) {
      return fail(errorf("server listen port {} is out of range", s.listenPort));
    }
    const auto port = static_cast<uint16_t>(s.listenPort);
    // Transport offset 2, length 2 is the UDP destination port, compared in network byte order:
    // 51820 gives ca 6c.
    rules.push_back({"input",
                     {meta(FwMetaKey::L4Proto), cmpEq({kProtoUDP}), FwPayload{FwPayloadBase::Transport, 2, 2},
                      cmpEq({static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)}),
                      verdict(FwVerdict::Accept)}});
  }

  {
    // Comes first so its verdict, drop without peerToPeer, wins over the general accept of traffic
    // from wg below.
    FwRule r{"forward", ifMatch(FwMetaKey::IifName, wg)};
    append(r.exprs, ifMatch(FwMetaKey::OifName, wg));
    r.exprs.push_back(verdict(s.peerToPeer ? FwVerdict::Accept : FwVerdict::Drop));
    rules.push_back(std::move(r));
  }
  // These drops must precede the general accept from wg, or that accept would decide these packets
  // first.
  if (!s.lanAccess) {
    for (const IPPrefix& net : lan) {
      FwRule r{"forward", ifMatch(FwMetaKey::IifName, wg)};
      append(r.exprs, addrMatch(net, false));
      r.exprs.push_back(verdict(FwVerdict::Drop));
      rules.push_back(std::move(r));
    }
  }
  {
    FwRule r{"forward", ifMatch(FwMetaKey::IifName, wg)};
    r.exprs.push_back(verdict(FwVerdict::Accept));
    rules.push_back(std::move(r));
  }
  {
    // ct state AND established|related, then not equal to zero: a state with the established bit
    // (2) gives 2 & 6 = 2, so the rule accepts.
    FwRule r{"forward", ifMatch(FwMetaKey::OifName, wg)};
    r.exprs.push_back(FwCtState{});
    r.exprs.push_back(FwBitwise{hostOrder32(kCtEstablishedRelated), hostOrder32(0)});
    r.exprs.push_back(FwCmp{true, hostOrder32(0)});
    r.exprs.push_back(verdict(FwVerdict::Accept));
    rules.push_back(std::move(r));
  }

  // An empty uplink skips the rule without error, and the server network is only parsed when the
  // rule is built.
  if (s.nat && !uplinkV4.empty()) {
    Result<IPPrefix> n4 = serverNetwork(s.ipv4, false);
    if (!n4) return fail(n4.error());
    FwRule r{"postrouting", addrMatch(*n4, true)};
    append(r.exprs, ifMatch(FwMetaKey::OifName, uplinkV4));
    r.exprs.push_back(FwMasquerade{});
    rules.push_back(std::move(r));
  }
  if (s.nat && s.ipv6Enabled && !uplinkV6.empty()) {
    Result<IPPrefix> n6 = serverNetwork(s.ipv6, true);
    if (!n6) return fail(n6.error());
    FwRule r{"postrouting", addrMatch(*n6, true)};
    append(r.exprs, ifMatch(FwMetaKey::OifName, uplinkV6));
    r.exprs.push_back(FwMasquerade{});
    rules.push_back(std::move(r));
  }
  return rules;
}

std::string describe(const FwExpr& expr) {
  struct Visitor {
    std::string operator()(const FwMeta& m) const {
      switch (m.key) {
        case FwMetaKey::IifName: return "meta iifname";
        case FwMetaKey::OifName: return "meta oifname";
        case FwMetaKey::L4Proto: return "meta l4proto";
        case FwMetaKey::NfProto: return "meta nfproto";
      }
      // Reached only for a key value outside the four enumerators.
      return "meta ?";
    }
    std::string operator()(const FwPayload& p) const {
      return fmt::format("payload {} {} {}", p.base == FwPayloadBase::Network ? "network" : "transport", p.offset,
                         p.len);
    }
    std::string operator()(const FwCtState&) const { return "ct state"; }
    std::string operator()(const FwBitwise& b) const {
      return fmt::format("bitwise & {} ^ {}", hex(b.mask), hex(b.xorBytes));
    }
    std::string operator()(const FwCmp& c) const {
      return fmt::format("cmp {} {}", c.notEqual ? "!=" : "==", hex(c.data));
    }
    std::string operator()(const FwImmediate& i) const { return i.verdict == FwVerdict::Accept ? "accept" : "drop"; }
    std::string operator()(const FwMasquerade&) const { return "masquerade"; }
  };
  return std::visit(Visitor{}, expr);
}

// Joins with " | "; a rule with no expressions gives an empty string.
std::string describe(const FwRule& rule) {
  std::string out;
  for (const FwExpr& e : rule.exprs) {
    if (!out.empty()) out += " | ";
    out += describe(e);
  }
  return out;
}

}  // namespace tq
