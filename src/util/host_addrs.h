// The addresses configured on the host's interfaces, as the kernel reports
// them (getifaddrs, which asks rtnetlink).
#pragma once

#include <string>
#include <vector>

#include "util/netip.h"

namespace tq {

struct HostAddress {
  std::string interface;  // e.g. "eth0"
  IPPrefix prefix;        // the address with its prefix length, host bits kept
};

// All IPv4 and IPv6 addresses of all interfaces, loopback and link-local
// included. Entries the kernel reports without a usable address or netmask
// are skipped; when the list cannot be read at all the result is empty.
std::vector<HostAddress> hostAddresses();

}  // namespace tq
