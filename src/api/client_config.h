// What a client device needs to connect: the WireGuard configuration text
// of one peer, and the small derivations shared with the status page and
// the installer (the server's public key, the address clients dial).
//
// Pure functions of a configuration snapshot; the caller supplies the
// client's private key, which the server never keeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tq {

// Host written in place of an unset server endpoint, so the administrator
// sees at once what is missing.
inline constexpr std::string_view kEndpointPlaceholder = "SET-ENDPOINT-IN-SERVER-SETTINGS";

// The public key of the stored server key in standard Base64; "" when the
// stored key does not decode.
std::string serverPublicKey(const Config& cfg);

// "host:port" clients connect to: the stored endpoint (or the placeholder)
// and endpointPort (or listenPort when 0); an IPv6 literal in brackets.
std::string endpointString(const Config& cfg);

// The peer's own list when it has at least one entry, else the server's
// client default (empty when that is unset).
std::vector<std::string> effectiveDNS(const Config& cfg, const Peer& peer);
std::vector<std::string> effectiveAllowedIPs(const Config& cfg, const Peer& peer);
// The peer's own keep-alive when set (0 included), else the default.
int64_t effectiveKeepalive(const Config& cfg, const Peer& peer);

// The client's wg-quick style configuration, every line ending in "\n":
// [Interface] with PrivateKey, Address (IPv4 with the server network's
// prefix length, plus the mapped IPv6 address when IPv6 is on) and DNS
// (when the effective list is not empty); [Peer] with the server's
// PublicKey, PresharedKey (when the peer has one), Endpoint, AllowedIPs
// (always) and PersistentKeepalive (when above 0).
// Precondition: cfg has passed validation.
std::string clientConfig(const Config& cfg, const Peer& peer, std::string_view privateKey);

}  // namespace tq
