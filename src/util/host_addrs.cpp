#include "util/host_addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

namespace tq {
namespace {

// The number of leading one bits of a netmask. The kernel only reports
// contiguous masks; should a mask have a hole, counting up to the first
// zero keeps the prefix inside what the mask covers.
int maskBits(const uint8_t* mask, std::size_t len) {
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int ones = std::countl_one(mask[i]);
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

std::optional<IPPrefix> prefixOf(const ifaddrs& ifa) {
  if (ifa.ifa_addr == nullptr || ifa.ifa_netmask == nullptr) return std::nullopt;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    sockaddr_in addr{};
    sockaddr_in mask{};
    std::memcpy(&addr, ifa.ifa_addr, sizeof addr);
    std::memcpy(&mask, ifa.ifa_netmask, sizeof mask);
    std::array<uint8_t, 4> m{};
    std::memcpy(m.data(), &mask.sin_addr, m.size());
    return IPPrefix(IPAddr::v4(ntohl(addr.sin_addr.s_addr)), maskBits(m.data(), m.size()));
  }
  if (ifa.ifa_addr->sa_family == AF_INET6) {
    // The scope id of a link-local address is the interface itself, which
    // the entry already names, so the prefix carries no zone.
    sockaddr_in6 addr{};
    sockaddr_in6 mask{};
    std::memcpy(&addr, ifa.ifa_addr, sizeof addr);
    std::memcpy(&mask, ifa.ifa_netmask, sizeof mask);
    std::array<uint8_t, 16> a{};
    std::array<uint8_t, 16> m{};
    std::memcpy(a.data(), &addr.sin6_addr, a.size());
    std::memcpy(m.data(), &mask.sin6_addr, m.size());
    return IPPrefix(IPAddr::v6(a), maskBits(m.data(), m.size()));
  }
  return std::nullopt;  // AF_PACKET and other families
}

}  // namespace

std::vector<HostAddress> hostAddresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    auto prefix = prefixOf(*ifa);
    if (!prefix) continue;
    out.push_back(HostAddress{ifa->ifa_name != nullptr ? ifa->ifa_name : "", std::move(*prefix)});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tq
