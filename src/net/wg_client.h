// The WireGuard configuration client.
//
// Two backends behind one door, chosen per interface, like wireguard-tools:
//  - the kernel module, through the "wireguard" generic netlink family;
//  - a userspace implementation (wireguard-go), through its text protocol
//    on /var/run/wireguard/<name>.sock, used for every interface that has
//    such a socket.
// Callers never learn which one served them. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "net/wg_device.h"
#include "util/error.h"

namespace tq {

class WgNetlink;  // wg_netlink.h

class WgClient {
 public:
  // Opens the client. The kernel family may be missing (no module): then
  // only userspace devices are reachable, and createLink starts wireguard-go.
  static Result<std::unique_ptr<WgClient>> open();
  ~WgClient();

  // The device with all its peers; fails with ENODEV when there is no
  // WireGuard device of that name.
  Result<WgDevice> device(const std::string& name);

  // Applies an incremental change; large changes are split the way the
  // backend requires.
  Status configure(const std::string& name, const WgDeviceChange& change);

  // Creates the WireGuard link: a kernel link of kind "wireguard" with this
  // MTU or, when the kernel lacks the kind and wireguard-go is installed, a
  // wireguard-go process for the name (MTU set afterwards through rtnl).
  Status createLink(const std::string& name, uint32_t mtu);

  // True when a userspace implementation serves the name (its socket exists).
  static bool isUserspace(const std::string& name);

  // Whether the kernel's family was found (tests use this to prove which
  // backend ran).
  bool kernelFamilyAvailable() const;

  Status close();

 private:
  explicit WgClient(std::unique_ptr<WgNetlink> netlink);
  std::unique_ptr<WgNetlink> netlink_;  // null when the family is missing
};

}  // namespace tq
