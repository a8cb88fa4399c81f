// ICMP echo probes (IPv4).
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "util/error.h"
#include "util/netip.h"

namespace tq {

// An open ICMP socket: the unprivileged datagram kind when the process's
// group is in net.ipv4.ping_group_range, else a raw one where allowed.
struct ICMPSocket {
  int fd = -1;
  bool raw = false;
};
Result<ICMPSocket> listenICMP();

// One echo request per address on one socket; the round-trip times of the
// addresses that answered before timeout. Returns early when all answered.
Result<std::map<IPAddr, std::chrono::nanoseconds>> ping(const std::vector<IPAddr>& addrs,
                                                        std::chrono::milliseconds timeout);

}  // namespace tq
