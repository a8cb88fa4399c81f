#include "net/sync.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "config/ipam.h"

namespace tq {
namespace {

// Both networks passed validation before anything reaches the kernel, so a
// text that does not parse here is a bug, not a condition to report.
IPPrefix mustParse(const std::string& text, const char* what) {
  auto p = IPPrefix::parse(text);
  if (!p) {
    std::fprintf(stderr, "server %s network %s does not parse\n", what, text.c_str());
    std::abort();
  }
  return *p;
}

IPAddr unmapped(const IPAddr& a) {
  if (!a.is4In6()) return a;
  const auto& b = a.bytes16();
  return IPAddr::v4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15]);
}

// An IPv4-mapped prefix that covers at least the ::ffff:0:0/96 block is an
// IPv4 prefix in disguise; netlink and the WireGuard interface hand out
// IPv4 values in either form.
IPPrefix asIPv4WhenMapped(const IPPrefix& p) {
  if (!p.addr().is4In6() || p.bits() < 96) return p;
  return IPPrefix(unmapped(p.addr()), p.bits() - 96);
}

using KeyBytes = std::array<uint8_t, 32>;

struct Want {
  WgKey publicKey;
  WgKey psk;
  std::vector<IPPrefix> ips;
};

// The enabled, keyed peers in configuration order. A key listed twice (which
// validation rejects) keeps its first position and its last settings.
Result<std::vector<Want>> wantedPeers(const Config& cfg) {
  std::vector<Want> wanted;
  std::map<KeyBytes, std::size_t> index;
  for (const Peer& p : cfg.peers) {
    if (!p.enabled || p.publicKey.empty()) continue;
    std::optional<WgKey> pub = WgKey::parse(p.publicKey);
    if (!pub) return fail(errorf("peer {}: not a WireGuard key", p.name));
    Want w{*pub, WgKey{}, peerAddresses(cfg, p)};
    if (!p.presharedKey.empty()) {
      std::optional<WgKey> psk = WgKey::parse(p.presharedKey);
      if (!psk) return fail(errorf("peer {} preshared key: not a WireGuard key", p.name));
      w.psk = *psk;
    }
    auto [it, added] = index.emplace(pub->bytes, wanted.size());
    if (added) {
      wanted.push_back(std::move(w));
    } else {
      wanted[it->second] = std::move(w);
    }
  }
  return wanted;
}

}  // namespace

std::vector<IPPrefix> serverAddrs(const Config& cfg) {
  const IPPrefix v4net = mustParse(cfg.server.ipv4, "IPv4");
  const IPAddr self = IPAddr::v4(unmapped(v4net.masked().addr()).v4Value() + 1);
  std::vector<IPPrefix> out{IPPrefix(self, v4net.bits())};
  if (cfg.server.ipv6Enabled) {
    const IPPrefix v6net = mustParse(cfg.server.ipv6, "IPv6");
    out.emplace_back(mapIPv6(v6net, self), v6net.bits());
  }
  return out;
}

AddrChanges addressChanges(const std::vector<IPPrefix>& listed, const std::vector<IPPrefix>& wanted) {
  std::set<IPPrefix> want;
  for (const IPPrefix& p : wanted) want.insert(asIPv4WhenMapped(p));

  AddrChanges out;
  std::set<IPPrefix> present;
  for (const IPPrefix& raw : listed) {
    const IPPrefix p = asIPv4WhenMapped(raw);
    // Link-local addresses belong to the kernel (IPv6 autoconfiguration),
    // not to the configuration.
    if (p.addr().isLinkLocalUnicast()) continue;
    if (want.contains(p)) {
      present.insert(p);
    } else {
      out.remove.push_back(p);
    }
  }
  for (const IPPrefix& raw : wanted) {
    const IPPrefix p = asIPv4WhenMapped(raw);
    if (present.insert(p).second) out.add.push_back(p);
  }
  return out;
}

Result<WgDeviceChange> deviceChanges(const Config& cfg, const WgDevice& device) {
  std::optional<WgKey> serverKey = WgKey::parse(cfg.server.privateKey);
  if (!serverKey) return fail(errorf("server private key: not a WireGuard key"));

  Result<std::vector<Want>> wanted = wantedPeers(cfg);
  if (!wanted) return fail(wanted.error());

  WgDeviceChange change;
  if (device.privateKey != *serverKey) change.privateKey = *serverKey;
  if (int64_t{device.listenPort} != cfg.server.listenPort) {
    change.listenPort = static_cast<uint16_t>(cfg.server.listenPort);
  }

  std::set<KeyBytes> wantedKeys;
  for (const Want& w : *wanted) wantedKeys.insert(w.publicKey.bytes);
  std::map<KeyBytes, const WgPeer*> onDevice;
  for (const WgPeer& p : device.peers) {
    onDevice.emplace(p.publicKey.bytes, &p);
    if (!wantedKeys.contains(p.publicKey.bytes)) {
      change.peers.push_back(WgPeerChange{p.publicKey, true, WgKey{}, {}});
    }
  }
  // Peers that are already right are not mentioned at all, so an apply
  // with an unchanged configuration writes nothing to the device.
  for (const Want& w : *wanted) {
    auto it = onDevice.find(w.publicKey.bytes);
    if (it != onDevice.end() && it->second->presharedKey == w.psk && sameIPNets(it->second->allowedIPs, w.ips)) {
      continue;
    }
    change.peers.push_back(WgPeerChange{w.publicKey, false, w.psk, w.ips});
  }
  return change;
}

bool sameIPNets(const std::vector<IPPrefix>& a, const std::vector<IPPrefix>& b) {
  if (a.size() != b.size()) return false;
  auto texts = [](const std::vector<IPPrefix>& nets) {
    std::vector<std::string> out;
    out.reserve(nets.size());
    for (const IPPrefix& n : nets) out.push_back(asIPv4WhenMapped(n).masked().str());
    std::sort(out.begin(), out.end());
    return out;
  };
  return texts(a) == texts(b);
}

}  // namespace tq
