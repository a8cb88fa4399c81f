// Address planning for the tunnel.
//
// In the server's IPv4 network N (host bits zero) the network address and
// the last address are never assigned, N+1 is the server, and peers get
// N+2 up to the last address minus one. IPv6 addresses are never stored:
// each is the IPv6 network with its last 32 bits replaced by the matching
// IPv4 address, so the IPv6 network must be /96 or shorter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "util/netip.h"

namespace tq {

// Parses built-in CIDR lists; a text that does not parse aborts the process.
std::vector<IPPrefix> mustPrefixes(const std::vector<std::string_view>& texts);

// /24 networks that home and office routers and VPN defaults often use;
// random subnets stay clear of them.
const std::vector<IPPrefix>& commonSubnets();

// The networks of every address on every host interface (loopback and
// link-local included), host bits cleared.
std::vector<IPPrefix> hostNetworks();

// True when some interface has a global unicast IPv6 address outside the
// unique-local range fc00::/7.
bool hasGlobalIPv6();

// A random private IPv4 network of prefix length `bits` that overlaps none
// of `avoid`: up to 2000 draws in 10.0.0.0/8, then in 172.16.0.0/12, then
// in 192.168.0.0/16 (a range shorter than the prefix is skipped). Fails
// with "no free private IPv4 subnet found".
Result<IPPrefix> randomSubnet(int bits, const std::vector<IPPrefix>& avoid);

// The same, avoiding commonSubnets() and hostNetworks().
Result<IPPrefix> randomSubnet(int bits);

// The last address of an IPv4 network (all host bits set).
IPAddr lastAddr(const IPPrefix& net);

// The lowest peer address of the server network that no peer (enabled or
// not) has; a user error "no free address left in <network>" when full.
// Precondition: cfg.server.ipv4 is valid.
Result<IPAddr> nextFreeIPv4(const Config& cfg);

// The IPv6 address of an IPv4 address: net's 16 bytes with the last four
// replaced by v4's.
IPAddr mapIPv6(const IPPrefix& net, const IPAddr& v4);

// A peer's tunnel addresses: its ipv4 as /32 and, when IPv6 is enabled,
// the mapped IPv6 address as /128. Empty when the peer's ipv4 does not
// parse. Precondition: cfg is valid.
std::vector<IPPrefix> peerAddresses(const Config& cfg, const Peer& peer);

}  // namespace tq
