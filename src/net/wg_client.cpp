// The door to WireGuard devices: wireguard-go's socket when the name has
// one, the kernel's generic netlink family otherwise (the order
// wireguard-tools uses, so a userspace device shadows nothing by surprise).
#include "net/wg_client.h"

#include <cerrno>

#include "net/rtnl.h"
#include "net/wg_netlink.h"
#include "net/wg_uapi.h"

namespace tq {

WgClient::WgClient(std::unique_ptr<WgNetlink> netlink) : netlink_(std::move(netlink)) {}
WgClient::~WgClient() = default;

Result<std::unique_ptr<WgClient>> WgClient::open() {
  auto nl = WgNetlink::open();
  if (!nl) return fail(nl.error());
  return std::unique_ptr<WgClient>(new WgClient(std::move(*nl)));
}

bool WgClient::isUserspace(const std::string& name) { return uapi::socketExists(name); }

bool WgClient::kernelFamilyAvailable() const { return netlink_ != nullptr; }

Result<WgDevice> WgClient::device(const std::string& name) {
  if (uapi::socketExists(name)) return uapi::get(name);
  if (netlink_ != nullptr) return netlink_->get(name);
  return fail(sysError("", ENODEV));
}

Status WgClient::configure(const std::string& name, const WgDeviceChange& change) {
  if (uapi::socketExists(name)) return uapi::set(name, change);
  if (netlink_ != nullptr) return netlink_->set(name, change);
  return fail(sysError("", ENODEV));
}

Status WgClient::createLink(const std::string& name, uint32_t mtu) {
  auto created = rtnl::createLink(name, "wireguard", mtu);
  if (created) return {};
  // Only a kernel without the link kind falls back; EEXIST and permission
  // errors are the caller's to see as they are.
  if (created.error().sysErrno() != EOPNOTSUPP || !uapi::daemonPath()) return created;
  auto started = uapi::startDaemon(name);
  if (!started) return fail(wrapf(started.error(), "no wireguard link kind in the kernel, userspace fallback"));
  // wireguard-go picks its own MTU (1420).
  auto link = rtnl::linkByName(name);
  if (!link) return fail(wrapf(link.error(), "find {}", name));
  if (!*link) return fail(errorf("wireguard-go {}: started but no link appeared", name));
  if ((*link)->mtu != mtu) {
    auto st = rtnl::setMTU((*link)->index, mtu);
    if (!st) return fail(wrapf(st.error(), "set MTU"));
  }
  return {};
}

Status WgClient::close() { return {}; }

}  // namespace tq
