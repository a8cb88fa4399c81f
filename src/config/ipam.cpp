/*
 * Chooses tunnel addresses: random private IPv4 subnets clear of local and common networks, the
 * next free peer address, and IPv6 addresses derived from IPv4 ones. randomSubnet(bits) builds its
 * avoid list from commonSubnets and hostNetworks and passes it to the general overload, while
 * nextFreeIPv4 and peerAddresses read the server networks from Config.
 */
#include "config/ipam.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "util/host_addrs.h"
#include "util/random.h"

namespace tq {
namespace {

// Candidates drawn per private range before moving on to the next one.
constexpr int kDrawsPerRange = 2000;

// The shift is done in 64 bits so bits 0 gives 0xFFFFFFFF without overflow; bits 24 gives (1<<8)-1
// = 0xFF.
uint32_t hostMask(int bits) { return static_cast<uint32_t>((uint64_t{1} << (32 - bits)) - 1); }

}  // namespace

std::vector<IPPrefix> mustPrefixes(const std::vector<std::string_view>& texts) {
  std::vector<IPPrefix> out;
  out.reserve(texts.size());
  for (auto text : texts) {
    auto p = IPPrefix::parse(text);
    if (!p) {
      std::fprintf(stderr, "built-in network %.*s does not parse\n", static_cast<int>(text.size()), text.data());
      std::abort();
    }
    out.push_back(*p);
  }
  return out;
}

const std::vector<IPPrefix>& commonSubnets() {
  // Parsed once, on the first call.
  static const std::vector<IPPrefix> nets = mustPrefixes({
      "10.0.0.0/24",
      "10.0.1.0/24",
      "10.1.1.0/24",
      "10.1.10.0/24",
      "10.2.0.0/24",
      "10.8.0.0/24",
      "10.10.1.0/24",
      "10.90.90.0/24",
      "10.100.1.0/24",
      "10.255.255.0/24",
      "192.168.0.0/24",
      "192.168.1.0/24",
  });
  return nets;
}

std::vector<IPPrefix> hostNetworks() {
  std::vector<IPPrefix> out;
  for (const auto& a : hostAddresses()) out.push_back(a.prefix.masked());
  return out;
}

bool hasGlobalIPv6() {
  static const IPPrefix uniqueLocal = *IPPrefix::parse("fc00::/7");
  for (const auto& a : hostAddresses()) {
    const IPAddr& ip = a.prefix.addr();
    // IPv4-mapped addresses are skipped so a plain IPv4 interface does not count.
    if (ip.is6() && !ip.is4In6() && ip.isGlobalUnicast() && !uniqueLocal.contains(ip)) return true;
  }
  return false;
}

Result<IPPrefix> randomSubnet(int bits, const std::vector<IPPrefix>& avoid) {
  static const std::vector<IPPrefix> ranges = mustPrefixes({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"});
  if (bits < 0 || bits > 32) return fail(errorf("invalid subnet prefix length {}", bits));
  for (const auto& range : ranges) {
    if (bits < range.bits()) continue;
    const uint64_t candidates = uint64_t{1} << (bits - range.bits());
    const uint64_t step = uint64_t{1} << (32 - bits);
    // Draws are independent, so a candidate can repeat, and a range with free networks can still
    // give up after its draws.
    for (int draw = 0; draw < kDrawsPerRange; ++draw) {
      const uint64_t k = randomBelow(candidates);
      const IPPrefix candidate(IPAddr::v4(static_cast<uint32_t>(range.addr().v4Value() + k * step)), bits);
      bool collides = false;
      for (const auto& net : avoid) {
        if (candidate.overlaps(net)) {
          collides = true;
          break;
        }
      }
      if (!collides) return candidate;
    }
  }
  return fail(Error("no free private IPv4 subnet found"));
}

Result<IPPrefix> randomSubnet(int bits) {
  std::vector<IPPrefix> avoid = commonSubnets();
  for (auto& net : hostNetworks()) avoid.push_back(std::move(net));
  return randomSubnet(bits, avoid);
}

IPAddr lastAddr(const IPPrefix& net) { return IPAddr::v4(net.addr().v4Value() | hostMask(net.bits())); }

Result<IPAddr> nextFreeIPv4(const Config& cfg) {
  auto parsed = IPPrefix::parse(cfg.server.ipv4);
  if (!parsed || !parsed->addr().is4()) {
    return fail(errorf("server network {} is not an IPv4 network", cfg.server.ipv4));
  }
  // Masking makes a network written with host bits set count from its network address.
  const IPPrefix net = parsed->masked();
  // Disabled peers keep their addresses: enabling one again must not
  // collide with a newer peer.
  std::set<uint32_t> taken;
  for (const auto& p : cfg.peers) {
    // Peer addresses that do not parse, or are not IPv4, take no slot.
    if (auto ip = IPAddr::parse(p.ipv4); ip && ip->is4()) taken.insert(ip->v4Value());
  }
  const uint32_t last = lastAddr(net).v4Value();
  for (uint64_t a = uint64_t{net.addr().v4Value()} + 2; a < last; ++a) {
    if (!taken.contains(static_cast<uint32_t>(a))) return IPAddr::v4(static_cast<uint32_t>(a));
  }
  return fail(badRequest("no free address left in {}", net.str()));
}

IPAddr mapIPv6(const IPPrefix& net, const IPAddr& v4) {
  std::array<uint8_t, 16> b = net.addr().bytes16();
  const auto& src = v4.bytes16();
  for (std::size_t k = 12; k < 16; ++k) b[k] = src[k];
  return IPAddr::v6(b);
}

std::vector<IPPrefix> peerAddresses(const Config& cfg, const Peer& peer) {
  std::vector<IPPrefix> out;
  auto ip = IPAddr::parse(peer.ipv4);
  // An unusable ipv4 gives no addresses, not an error.
  if (!ip || !ip->is4()) return out;
  out.emplace_back(*ip, 32);
  if (cfg.server.ipv6Enabled) {
    // An IPv6 network that does not parse leaves the peer with only its IPv4 address.
    if (auto net = IPPrefix::parse(cfg.server.ipv6); net && net->addr().is6()) {
      out.emplace_back(mapIPv6(*net, *ip), 128);
    }
  }
  return out;
}

}  // namespace tq
