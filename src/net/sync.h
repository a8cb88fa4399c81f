// What Apply must change, worked out without touching the kernel.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "net/wg_device.h"
#include "util/error.h"
#include "util/netip.h"

namespace tq {

// The server's own addresses: the first host of ipv4 with its prefix length
// and, with IPv6 on, its mapped IPv6 address with the IPv6 prefix length.
std::vector<IPPrefix> serverAddrs(const Config& cfg);

// Addresses to remove from and add to a link that has `listed` so that it
// has exactly `wanted`. Link-local addresses are never removed; an address
// with another prefix length is removed and added again.
struct AddrChanges {
  std::vector<IPPrefix> remove;
  std::vector<IPPrefix> add;
};
AddrChanges addressChanges(const std::vector<IPPrefix>& listed, const std::vector<IPPrefix>& wanted);

// The incremental device configuration that makes `device` match cfg:
// the private key and port only when they differ, removals of peers not
// wanted, and updates of wanted peers whose preshared key or allowed
// networks differ. Empty when the device is already right.
// Errors: "server private key: ...", "peer <name>: ...",
// "peer <name> preshared key: ...".
Result<WgDeviceChange> deviceChanges(const Config& cfg, const WgDevice& device);

// Equal as sets of canonical CIDR texts.
bool sameIPNets(const std::vector<IPPrefix>& a, const std::vector<IPPrefix>& b);

}  // namespace tq
