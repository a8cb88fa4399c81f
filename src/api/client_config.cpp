/*
 * Renders a peer's WireGuard client configuration from a configuration snapshot. clientConfig
 * appends its lines in a fixed order and gets their values from addressList, serverPublicKey,
 * endpointString and the effective-value helpers. Each helper prefers the peer's own setting over
 * server.clientDefaults.
 */
#include "api/client_config.h"

#include <optional>

#include <fmt/format.h>

#include "config/ipam.h"
#include "util/netip.h"
#include "util/wgkey.h"

namespace tq {

namespace {

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

std::vector<std::string> ownOrDefault(const std::vector<std::string>& own,
                                      const std::optional<std::vector<std::string>>& fallback) {
  if (!own.empty()) return own;
  // An unset default yields an empty list.
  return fallback.value_or(std::vector<std::string>{});
}

// "10.8.0.2/24" and, with IPv6 on, ",fd00::a08:2/64": the peer's addresses
// with the prefix lengths of the server's networks, so the client routes
// the whole tunnel network to the interface.
std::string addressList(const Config& cfg, const Peer& peer) {
  const auto net4 = IPPrefix::parse(cfg.server.ipv4);
  const auto ip4 = IPAddr::parse(peer.ipv4);
  // Falls back to the stored text as it is.
  if (!net4 || !ip4) return peer.ipv4;  // unreachable for a validated configuration
  std::string out = fmt::format("{}/{}", ip4->str(), net4->bits());
  if (cfg.server.ipv6Enabled) {
    if (const auto net6 = IPPrefix::parse(cfg.server.ipv6); net6 && net6->addr().is6()) {
      // Added only when the parsed IPv6 prefix really is IPv6; mapIPv6 places the peer's IPv4
      // address into that network.
      out += fmt::format(",{}/{}", mapIPv6(*net6, *ip4).str(), net6->bits());
    }
  }
  return out;
}

}  // namespace

std::string serverPublicKey(const Config& cfg) {
  const std::optional<WgKey> priv = WgKey::parse(cfg.server.privateKey);
  // Returns "" when the key does not parse or derivation fails, which leaves the PublicKey line
  // empty.
  if (!priv) return "";
  Result<WgKey> pub = publicKey(*priv);
  return pub ? pub->base64() : "";
}

std::string endpointString(const Config& cfg) {
  const std::string_view host = cfg.server.endpoint.empty() ? kEndpointPlaceholder : std::string_view(cfg.server.endpoint);
  // An endpointPort of 0 counts as unset.
  const int64_t port = cfg.server.endpointPort != 0 ? cfg.server.endpointPort : cfg.server.listenPort;
  // Any colon is taken to mean an IPv6 literal: host "fd00::1" with port 443 gives
  // "[fd00::1]:443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<std::string> effectiveDNS(const Config& cfg, const Peer& peer) {
  return ownOrDefault(peer.dns, cfg.server.clientDefaults.dns);
}

std::vector<std::string> effectiveAllowedIPs(const Config& cfg, const Peer& peer) {
  return ownOrDefault(peer.allowedIPs, cfg.server.clientDefaults.allowedIPs);
}

int64_t effectiveKeepalive(const Config& cfg, const Peer& peer) {
  return peer.keepalive.value_or(cfg.server.clientDefaults.keepalive);
}

std::string clientConfig(const Config& cfg, const Peer& peer, std::string_view privateKey) {
  std::string out = "[Interface]\n";
  out += fmt::format("PrivateKey = {}\n", privateKey);
  out += fmt::format("Address = {}\n", addressList(cfg, peer));
  if (const auto dns = effectiveDNS(cfg, peer); !dns.empty()) out += fmt::format("DNS = {}\n", joinList(dns));
  out += "\n[Peer]\n";
  out += fmt::format("PublicKey = {}\n", serverPublicKey(cfg));
  if (!peer.presharedKey.empty()) out += fmt::format("PresharedKey = {}\n", peer.presharedKey);
  out += fmt::format("Endpoint = {}\n", endpointString(cfg));
  // Written even when the effective list is empty, which gives "AllowedIPs = ".
  out += fmt::format("AllowedIPs = {}\n", joinList(effectiveAllowedIPs(cfg, peer)));
  // A keep-alive of 0 or below omits the line.
  if (const int64_t keepalive = effectiveKeepalive(cfg, peer); keepalive > 0) {
    out += fmt::format("PersistentKeepalive = {}\n", keepalive);
  }
  return out;
}

}  // namespace tq
