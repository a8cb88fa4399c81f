// Uplink detection by route lookup: asking the kernel which route it would
// take sends nothing, works without connectivity and follows policy the
// administrator set up (a more specific route beats the default one).
#include "net/uplink.h"

#include <sys/socket.h>

#include "net/rtnl.h"

namespace tq {

namespace {

// Well-known anycast resolvers: reachable through the host's default path
// wherever it is, so the route towards them is the way out.
const IPAddr& probeAddr(bool ipv6) {
  static const IPAddr v4 = *IPAddr::parse("1.1.1.1");
  static const IPAddr v6 = *IPAddr::parse("2606:4700:4700::1111");
  return ipv6 ? v6 : v4;
}

// The ranges of RFC 1918; shared (100.64/10) and link-local space are not
// LAN networks peers should be let into.
bool isPrivate4(const IPAddr& a) {
  static const IPPrefix ranges[] = {*IPPrefix::parse("10.0.0.0/8"), *IPPrefix::parse("172.16.0.0/12"),
                                    *IPPrefix::parse("192.168.0.0/16")};
  for (const IPPrefix& r : ranges) {
    if (r.contains(a)) return true;
  }
  return false;
}

}  // namespace

std::string uplink(const Config& cfg, bool ipv6) {
  const std::string& configured = ipv6 ? cfg.server.uplinkV6 : cfg.server.uplinkV4;
  if (!configured.empty()) return configured;

  Result<std::optional<int>> oif = rtnl::routeTo(probeAddr(ipv6));
  if (!oif || !*oif) return {};
  Result<std::optional<rtnl::Link>> link = rtnl::linkByIndex(**oif);
  if (!link || !*link) return {};
  return (*link)->name;
}

std::vector<IPPrefix> lanNetworks(const std::string& iface) {
  std::vector<IPPrefix> out;
  if (iface.empty()) return out;
  Result<std::optional<rtnl::Link>> link = rtnl::linkByName(iface);
  if (!link || !*link) return out;
  Result<std::vector<IPPrefix>> addrs = rtnl::listAddrs((*link)->index, AF_INET);
  if (!addrs) return out;
  for (const IPPrefix& p : *addrs) {
    if (isPrivate4(p.addr())) out.push_back(p.masked());
  }
  return out;
}

}  // namespace tq
