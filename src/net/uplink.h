// The host's uplinks.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "util/netip.h"

namespace tq {

// The configured uplinkV4/uplinkV6 as is (not checked), else the interface
// of the route towards 1.1.1.1 or 2606:4700:4700::1111; empty when none.
std::string uplink(const Config& cfg, bool ipv6);

// The private IPv4 networks (10/8, 172.16/12, 192.168/16) of the interface's
// addresses, host bits cleared, in the kernel's order; empty for an empty or
// unknown name.
std::vector<IPPrefix> lanNetworks(const std::string& iface);

}  // namespace tq
