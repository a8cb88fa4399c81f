// Routing netlink: links, addresses and route lookups (libmnl).
//
// Each call opens its own netlink socket, so the functions are safe to call
// from any thread at the same time. Errors keep the kernel's errno
// (sysErrno). A refusal by the kernel reads as the bare strerror text
// ("File exists"): the caller adds what it was doing ("create wg0: ...").
// Local socket failures read "<step>: <strerror>" ("open netlink socket:
// ..."); a reply that fails validation is "malformed netlink reply: ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/netip.h"

namespace tq::rtnl {

struct Link {
  int index = 0;
  std::string name;
  std::string kind;  // IFLA_INFO_KIND: "wireguard", "tun", "veth", ...; empty for plain devices
  uint32_t mtu = 0;
  uint32_t flags = 0;  // IFF_* flags
  bool up() const;     // administratively up (IFF_UP)

  friend bool operator==(const Link&, const Link&) = default;
};

// The link with this name: nothing when no such link exists (ENODEV, or a
// name no link can carry: empty or IFNAMSIZ bytes and longer; an index
// of 0 or less), an error for any other failure.
Result<std::optional<Link>> linkByName(const std::string& name);
Result<std::optional<Link>> linkByIndex(int index);

// Creates a link of the given kind ("wireguard"); fails with EEXIST when the
// name is taken and with EOPNOTSUPP when the kernel does not know the kind.
Status createLink(const std::string& name, const std::string& kind, uint32_t mtu);
Status setMTU(int index, uint32_t mtu);
Status setUp(int index);
Status deleteLink(int index);

// Addresses of one link with their prefix lengths (host bits kept), in the
// kernel's order. family: AF_UNSPEC (both), AF_INET or AF_INET6.
Result<std::vector<IPPrefix>> listAddrs(int index, int family);
Status addAddr(int index, const IPPrefix& addr);
Status delAddr(int index, const IPPrefix& addr);

// The output interface index of the route the kernel would use towards
// dst; nothing when dst is unreachable (no route, an unreachable route, or
// the family switched off). No packet is sent.
Result<std::optional<int>> routeTo(const IPAddr& dst);

}  // namespace tq::rtnl
