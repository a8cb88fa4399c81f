// Completing a configuration: defaults, version-1 migration and the
// server's first identity.
#pragma once

#include "config/config.h"
#include "util/error.h"

namespace tq {

// The DNS servers and routed networks client configurations get when the
// file names none.
inline const std::vector<std::string> kDefaultClientDNS = {"9.9.9.9", "149.112.112.112"};
inline const std::vector<std::string> kDefaultClientAllowedIPs = {"0.0.0.0/0", "::/0"};

// The IPv6 network of the tunnel on first start.
inline constexpr std::string_view kDefaultIPv6Network = "fd11:5ee:bad:c0de::/64";

// Fills every empty setting with its default, upgrades the layout of format
// version 1 (the single `admin` record becomes the first user) and drops
// what this version no longer keeps (keys that are not passkeys, and then
// recovery codes of users left without a second factor). Values that are
// set but out of range are left for validate() to refuse. Runs on every
// load and every change; applying it twice changes nothing more.
void applyDefaults(Config& cfg);

// On a configuration without a server private key: generates the key, a
// free private /24 network when none is set (see ipam.h: randomSubnet), the
// default IPv6 network (enabled when the host has a global IPv6 address),
// turns on NAT, peer-to-peer traffic and the open WireGuard port, and takes
// the endpoint from the TLS domain when it is empty. Returns whether an
// identity was generated; fails only when no free network is found.
Result<bool> initServer(Config& cfg);

}  // namespace tq
