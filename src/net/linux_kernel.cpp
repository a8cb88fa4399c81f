/*
 * Implements Kernel for Linux with netlink link and address calls, a WireGuard client, sysctl
 * files and the firewall module. Apply runs fixed steps in order: ensure the link exists, is
 * WireGuard and has the right MTU, then sync its addresses, sync the device, bring it up, turn on
 * forwarding and rebuild the firewall. The first failing step ends Apply and leaves earlier steps
 * in effect. The one WgClient held in wg_ serves Apply, Sample and Close, and Close must come
 * last. Down, Ping, Checks and Uplink mostly delegate to helpers.
 */
#include "net/linux_kernel.h"

#include <cerrno>
#include <fstream>

#include <sys/socket.h>

#include "config/ipam.h"
#include "net/checks.h"
#include "net/firewall.h"
#include "net/ping.h"
#include "net/sync.h"
#include "net/uplink.h"

namespace tq {
namespace {

// Best effort: the unprivileged service may not write here; the installer
// makes the settings permanent instead.
void writeSysctl(const char* path) {
  // A file that cannot be opened or written is ignored, so Apply never fails here.
  std::ofstream f(path);
  if (f) f << "1";
}

PeerSample toSample(const WgPeer& p) {
  return PeerSample{p.publicKey.base64(), p.rxBytes, p.txBytes, p.lastHandshake, p.endpoint};
}

}  // namespace

Result<std::unique_ptr<Kernel>> newKernel() {
  // Only the WireGuard client is opened here; its error is wrapped with "wireguard client".
  Result<std::unique_ptr<WgClient>> wg = WgClient::open();
  if (!wg) return fail(wrapf(wg.error(), "wireguard client"));
  return std::unique_ptr<Kernel>(new linuxKernel(std::move(*wg)));
}

linuxKernel::linuxKernel(std::unique_ptr<WgClient> wg) : wg_(std::move(wg)) {}

Result<rtnl::Link> linuxKernel::ensureLink(const Config& cfg) {
  const std::string& name = cfg.server.interface;
  Result<std::optional<rtnl::Link>> link = rtnl::linkByName(name);
  // Creates only when the lookup worked and found nothing; a lookup error falls through to the
  // check below.
  if (link && !*link) {
    if (Status created = wg_->createLink(name, static_cast<uint32_t>(cfg.server.mtu)); !created) {
      return fail(created.error().wrapAs(fmt::format("create {}: {} (is the wireguard kernel module available?)", name,
                                                     created.error().message())));
    }
    // Read again for the index and kind the checks below need.
    link = rtnl::linkByName(name);
    if (link && !*link) return fail(errorf("find {}: link vanished after it was created", name));
  }
  if (!link) return fail(wrapf(link.error(), "find {}", name));

  const rtnl::Link& l = **link;
  // wireguard-go serves a plain tun link; its control socket is what makes
  // it a WireGuard interface.
  const bool wireguard = l.kind == "wireguard" || (l.kind == "tun" && WgClient::isUserspace(name));
  // An existing link of another kind keeps its place; Apply fails instead of replacing it.
  if (!wireguard) {
    return fail(errorf("{} exists but is a {} interface, not wireguard", name, l.kind.empty() ? "plain" : l.kind));
  }
  // Written only when different, so a link already at the configured MTU is not touched.
  if (l.mtu != static_cast<uint32_t>(cfg.server.mtu)) {
    if (Status s = rtnl::setMTU(l.index, static_cast<uint32_t>(cfg.server.mtu)); !s) {
      return fail(wrapf(s.error(), "set MTU"));
    }
  }
  return l;
}

Status linuxKernel::syncAddrs(const rtnl::Link& link, const std::vector<IPPrefix>& wanted) {
  // AF_UNSPEC lists both families, so addressChanges sees IPv4 and IPv6 together. Removals run
  // before additions, and the first failure stops the rest.
  Result<std::vector<IPPrefix>> listed = rtnl::listAddrs(link.index, AF_UNSPEC);
  if (!listed) return fail(wrapf(listed.error(), "list addresses"));
  const AddrChanges changes = addressChanges(*listed, wanted);
  for (const IPPrefix& p : changes.remove) {
    if (Status s = rtnl::delAddr(link.index, p); !s) return fail(wrapf(s.error(), "remove address {}", p.str()));
  }
  for (const IPPrefix& p : changes.add) {
    if (Status s = rtnl::addAddr(link.index, p); !s) return fail(wrapf(s.error(), "add address {}", p.str()));
  }
  return {};
}

Status linuxKernel::syncDevice(const Config& cfg) {
  const std::string& name = cfg.server.interface;
  // Checked before the device is read, so a bad key fails without touching the device.
  if (!WgKey::parse(cfg.server.privateKey)) return fail(errorf("server private key: not a WireGuard key"));
  Result<WgDevice> device = wg_->device(name);
  if (!device) return fail(wrapf(device.error(), "read {}", name));
  Result<WgDeviceChange> change = deviceChanges(cfg, *device);
  if (!change) return fail(change.error());
  if (change->empty()) return {};  // already right: no write at all
  if (Status s = wg_->configure(name, *change); !s) return fail(wrapf(s.error(), "configure {}", name));
  // Counts only successful writes; an empty change returns above without counting.
  deviceWrites_.fetch_add(1);
  return {};
}

Status linuxKernel::Apply(const Config& cfg) {
  Result<rtnl::Link> link = ensureLink(cfg);
  if (!link) return fail(link.error());
  if (Status s = syncAddrs(*link, serverAddrs(cfg)); !s) return s;
  if (Status s = syncDevice(cfg); !s) return s;
  if (Status s = rtnl::setUp(link->index); !s) return fail(wrapf(s.error(), "bring {} up", cfg.server.interface));

  writeSysctl("/proc/sys/net/ipv4/ip_forward");
  // The IPv6 forwarding setting is written only when IPv6 is enabled.
  if (cfg.server.ipv6Enabled) writeSysctl("/proc/sys/net/ipv6/conf/all/forwarding");

  // Uplinks are looked up on each Apply; the LAN networks are derived from the IPv4 uplink only.
  const std::string u4 = Uplink(cfg, false);
  const std::string u6 = Uplink(cfg, true);
  return applyFirewall(cfg, u4, u6, lanNetworks(u4));
}

std::vector<Check> linuxKernel::Checks(const Config& cfg) {
  return healthChecks(cfg, Uplink(cfg, false), Uplink(cfg, true));
}

Status linuxKernel::Close() { return wg_->close(); }

Status linuxKernel::Down(const Config& cfg) {
  std::vector<Error> errs;
  // A failed lookup usually means there is no link: nothing to delete.
  if (Result<std::optional<rtnl::Link>> link = rtnl::linkByName(cfg.server.interface); link && *link) {
    if (Status s = rtnl::deleteLink((*link)->index); !s) {
      errs.push_back(wrapf(s.error(), "delete {}", cfg.server.interface));
    }
  }
  // Runs even when deleting the link failed, so both errors can be reported.
  if (Status s = removeFirewall(); !s) errs.push_back(s.error());
  if (!errs.empty()) return fail(joinErrors(errs));
  return {};
}

Result<std::map<IPAddr, std::chrono::nanoseconds>> linuxKernel::Ping(const std::vector<IPAddr>& addrs,
                                                                     std::chrono::milliseconds timeout) {
  return ping(addrs, timeout);
}

Result<std::vector<PeerSample>> linuxKernel::Sample(const std::string& iface) {
  Result<WgDevice> device = wg_->device(iface);
  if (!device) return fail(device.error());
  std::vector<PeerSample> samples;
  samples.reserve(device->peers.size());
  // Keeps the device's peer order; each public key is given in Base64.
  for (const WgPeer& p : device->peers) samples.push_back(toSample(p));
  return samples;
}

std::string linuxKernel::Uplink(const Config& cfg, bool ipv6) { return uplink(cfg, ipv6); }

}  // namespace tq
