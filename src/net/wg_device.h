// The WireGuard device as its configuration interfaces see it: one plain
// shape that the kernel's generic netlink family and the userspace text
// protocol both read and fill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/netip.h"
#include "util/time.h"
#include "util/wgkey.h"

namespace tq {

struct WgPeer {
  WgKey publicKey;
  WgKey presharedKey;  // all zero: none
  std::vector<IPPrefix> allowedIPs;
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  Time lastHandshake;    // zero time: none
  std::string endpoint;  // "a.b.c.d:port" or "[v6]:port"; empty when unknown
  uint16_t keepalive = 0;

  friend bool operator==(const WgPeer&, const WgPeer&) = default;
};

struct WgDevice {
  std::string name;
  WgKey privateKey;  // all zero: none
  uint16_t listenPort = 0;
  std::vector<WgPeer> peers;

  friend bool operator==(const WgDevice&, const WgDevice&) = default;
};

// One peer's change: either its removal, or its preshared key set and its
// allowed networks replaced by exactly this list (added when not present).
struct WgPeerChange {
  WgKey publicKey;
  bool remove = false;
  WgKey presharedKey;  // all zero clears it
  std::vector<IPPrefix> allowedIPs;

  friend bool operator==(const WgPeerChange&, const WgPeerChange&) = default;
};

// An incremental configuration: peers not named stay as they are.
struct WgDeviceChange {
  std::optional<WgKey> privateKey;
  std::optional<uint16_t> listenPort;
  std::vector<WgPeerChange> peers;

  bool empty() const { return !privateKey && !listenPort && peers.empty(); }
  friend bool operator==(const WgDeviceChange&, const WgDeviceChange&) = default;
};

}  // namespace tq
