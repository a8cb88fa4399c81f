// The health list. Every check looks at the live system, so what the status
// page shows is what the kernel does, not what the configuration asks for.
#include "net/checks.h"

#include <fstream>
#include <sstream>

#include <sys/socket.h>

#include <fmt/format.h>

#include "net/firewall.h"
#include "net/rtnl.h"
#include "util/product.h"
#include "util/strings.h"

namespace tq {

namespace {

// Root of the sysctl tree that healthChecks reads; healthChecksForTest passes another folder with
// the same layout in its place.
constexpr std::string_view kProcSys = "/proc/sys";

bool isPrivate(const IPAddr& a) {
  // Parsed once, on the first call; each literal is a valid prefix, so dereferencing the parse
  // results holds.
  static const IPPrefix ranges[] = {*IPPrefix::parse("10.0.0.0/8"), *IPPrefix::parse("172.16.0.0/12"),
                                    *IPPrefix::parse("192.168.0.0/16"), *IPPrefix::parse("fc00::/7")};
  for (const IPPrefix& r : ranges) {
    if (r.contains(a)) return true;
  }
  return false;
}

// An interface name taken into a /proc path: anything that could leave the
// interface's own folder names no interface anyway.
bool safePathPart(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Check interfaceCheck(const std::string& wg) {
  // Starts as the failing "does not exist" result; only a link that is found replaces the ok flag
  // and the detail.
  Check c{"WireGuard interface", false, wg + " does not exist"};
  // A failed lookup reads as absent: the check never fails itself.
  Result<std::optional<rtnl::Link>> link = rtnl::linkByName(wg);
  if (!link || !*link) return c;
  c.OK = (*link)->up();
  c.Detail = wg + (c.OK ? " is up" : " is down");
  return c;
}

// Forwarding turns accept_ra=1 into "ignore router announcements"; only 2
// keeps the uplink's autoconfigured IPv6 address and default route alive.
std::optional<Check> routerAnnouncementsCheck(const std::string& root, const std::string& fwd6,
                                              const std::string& uplinkV4, const std::string& uplinkV6) {
  // Only matters while IPv6 forwarding is on; otherwise no row is added at all.
  if (fwd6 != "1") return std::nullopt;
  // Uses the IPv6 uplink when known and falls back to the IPv4 one, since both are usually the
  // same interface.
  const std::string& r = uplinkV6.empty() ? uplinkV4 : uplinkV6;
  if (!safePathPart(r)) return std::nullopt;
  const std::string value = readSysctl(fmt::format("{}/net/ipv6/conf/{}/accept_ra", root, r));
  if (value.empty()) return std::nullopt;
  // Passes for any value but "1", so both 0 and 2 count as ok; the value is shown either way.
  Check c{"IPv6 router announcements", value != "1", fmt::format("net.ipv6.conf.{}.accept_ra={}", r, value)};
  if (!c.OK) c.Detail += fmt::format(": IPv6 from router announcements stops working; run {} update", kDisplayName);
  return c;
}

Check uplinkCheck(const char* name, const std::string& uplink) {
  return {name, !uplink.empty(), uplink.empty() ? "no default route found" : "via " + uplink};
}

std::vector<Check> checksUnder(const std::string& root, const Config& cfg, const std::string& uplinkV4,
                               const std::string& uplinkV6) {
  const bool v6 = cfg.server.ipv6Enabled;
  std::vector<Check> out;
  out.push_back(interfaceCheck(cfg.server.interface));

  const std::string fwd4 = readSysctl(root + "/net/ipv4/ip_forward");
  out.push_back({"IPv4 forwarding", fwd4 == "1", "net.ipv4.ip_forward=" + fwd4});

  // Read even when IPv6 is disabled, because the router announcements check depends on it
  // regardless of the config flag.
  const std::string fwd6 = readSysctl(root + "/net/ipv6/conf/all/forwarding");
  if (v6) out.push_back({"IPv6 forwarding", fwd6 == "1", "net.ipv6.conf.all.forwarding=" + fwd6});

  if (std::optional<Check> ra = routerAnnouncementsCheck(root, fwd6, uplinkV4, uplinkV6)) out.push_back(*ra);

  // Asks the kernel's nftables tables directly; the sysctl root plays no part here.
  auto [fwOK, fwDetail] = firewallPresent();
  out.push_back({"nftables rules", fwOK, fwDetail});

  out.push_back(uplinkCheck("IPv4 uplink", uplinkV4));
  // A public address row is added only when an uplink exists; without one, the uplink row already
  // fails.
  if (!uplinkV4.empty()) {
    auto [ok, detail] = publicAddr(uplinkV4, false);
    out.push_back({"Public IPv4", ok, detail});
  }
  if (v6) {
    out.push_back(uplinkCheck("IPv6 uplink", uplinkV6));
    if (!uplinkV6.empty()) {
      auto [ok, detail] = publicAddr(uplinkV6, true);
      out.push_back({"Public IPv6", ok, detail});
    }
  }
  return out;
}

}  // namespace

std::vector<Check> healthChecks(const Config& cfg, const std::string& uplinkV4, const std::string& uplinkV6) {
  return checksUnder(std::string(kProcSys), cfg, uplinkV4, uplinkV6);
}

std::vector<Check> healthChecksForTest(const Config& cfg, const std::string& uplinkV4, const std::string& uplinkV6,
                                       const std::string& sysctlRoot) {
  return checksUnder(sysctlRoot, cfg, uplinkV4, uplinkV6);
}

std::string readSysctl(const std::string& path) {
  // An unreadable file yields "", which then fails any comparison with "1".
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  // Trimming turns the kernel's "1\n" into "1" for the callers' comparisons.
  return std::string(trimSpace(text.str()));
}

std::pair<bool, std::string> publicAddr(const std::string& iface, bool ipv6) {
  Result<std::optional<rtnl::Link>> link = rtnl::linkByName(iface);
  if (!link || !*link) return {false, iface + " not found"};
  Result<std::vector<IPPrefix>> addrs = rtnl::listAddrs((*link)->index, ipv6 ? AF_INET6 : AF_INET);
  if (!addrs) addrs.emplace();  // a failed listing counts as no addresses

  const IPPrefix* privateOne = nullptr;
  for (const IPPrefix& p : *addrs) {
    if (!p.addr().isGlobalUnicast()) continue;
    if (!isPrivate(p.addr())) return {true, p.addr().str()};
    if (privateOne == nullptr) privateOne = &p;
  }
  // A private address still counts as ok, since the server may be reachable through NAT.
  if (privateOne != nullptr) return {true, privateOne->addr().str() + " (private, behind NAT)"};
  return {false, "no address on " + iface};
}

}  // namespace tq
