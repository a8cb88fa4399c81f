// The system's one door to the operating system's network stack.
//
// Everything the service does to the host's network (the WireGuard
// interface, its addresses and peers, the firewall table, routes, ICMP
// probes) goes through `Kernel`; nothing above src/net touches netlink,
// nftables or sockets for that. `linuxKernel` (linux_kernel.h) is the
// implementation; tests of the layers above use an in-memory fake.
//
// Every operation may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "util/netip.h"
#include "util/time.h"

namespace tq {

// Counters and state of one peer on the WireGuard device.
struct PeerSample {
  std::string PublicKey;  // standard Base64
  int64_t RxBytes = 0;    // received from the peer since it was added to the device
  int64_t TxBytes = 0;    // sent to the peer since then
  Time LastHandshake;     // zero time: no handshake yet
  std::string Endpoint;   // "203.0.113.7:51820", "[2001:db8::7]:51820", or empty

  friend bool operator==(const PeerSample&, const PeerSample&) = default;
};

// One line of the health list: what was checked, whether it is healthy,
// and the observed value or an explanation.
struct Check {
  std::string Name;
  bool OK = false;
  std::string Detail;

  friend bool operator==(const Check&, const Check&) = default;
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  // Makes the host match cfg: the WireGuard link (created when missing,
  // MTU fixed), exactly the server's addresses, the device's key, port and
  // peers (changing only what differs; peers already right are not
  // touched, so their sessions and counters survive), the link up,
  // forwarding on, and the firewall table rebuilt in one transaction.
  // Idempotent. Errors name the step ("create wg0: ...", "nftables: ...").
  virtual Status Apply(const Config& cfg) = 0;

  // The health list for the status page. Never fails.
  virtual std::vector<Check> Checks(const Config& cfg) = 0;

  // Releases the kernel handles. Call once, after the last other call.
  virtual Status Close() = 0;

  // Removes the WireGuard link and the firewall table; what is absent is
  // not an error. Both are attempted; their errors are joined.
  virtual Status Down(const Config& cfg) = 0;

  // One ICMP echo request to each IPv4 address; the round-trip times of
  // those that answered within timeout. Fails only when no ICMP socket can
  // be opened.
  virtual Result<std::map<IPAddr, std::chrono::nanoseconds>> Ping(const std::vector<IPAddr>& addrs,
                                                                  std::chrono::milliseconds timeout) = 0;

  // The peers on the device named iface, in the device's order; the
  // device-read error when it cannot be read (for example when missing).
  virtual Result<std::vector<PeerSample>> Sample(const std::string& iface) = 0;

  // The configured uplink of the family, or the interface of the route
  // towards a public address; empty when there is none.
  virtual std::string Uplink(const Config& cfg, bool ipv6) = 0;
};

// Opens the Linux implementation. Fails only when the kernel's netlink
// interface cannot be opened at all.
Result<std::unique_ptr<Kernel>> newKernel();

}  // namespace tq
