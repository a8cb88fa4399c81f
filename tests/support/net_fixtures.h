// Small builders shared by the network engine's tests.
#pragma once

#include <utility>
#include <vector>

#include "config/config.h"
#include "net/wg_device.h"
#include "util/netip.h"
#include "util/wgkey.h"

namespace tq::testing {

// A peer change that sets the preshared key and replaces the allowed networks.
inline WgPeerChange peerUpdate(const WgKey& key, const WgKey& psk, std::vector<IPPrefix> ips) {
  return WgPeerChange{key, false, psk, std::move(ips)};
}

// A peer change that removes the peer.
inline WgPeerChange peerRemoval(const WgKey& key) { return WgPeerChange{key, true, WgKey{}, {}}; }

// The server part of a first-start configuration: wg0 on port 51820,
// 10.8.0.0/24 and the default IPv6 network (off), NAT, peer-to-peer and the
// open port on, LAN access off.
inline Config firewallServerConfig() {
  Config c;
  c.server.interface = "wg0";
  c.server.listenPort = 51820;
  c.server.ipv4 = "10.8.0.0/24";
  c.server.ipv6 = "fd11:5ee:bad:c0de::/64";
  c.server.nat = true;
  c.server.peerToPeer = true;
  c.server.openPort = true;
  return c;
}

}  // namespace tq::testing
