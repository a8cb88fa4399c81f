// ICMP echo probes (IPv4).
//
// The service runs without CAP_NET_RAW, so the probe prefers Linux's
// unprivileged ICMP datagram socket (allowed to the groups in the sysctl
// net.ipv4.ping_group_range) and falls back to a raw socket only where the
// process may open one. Each call owns its socket and its tables, so calls
// from several threads do not interfere: the kernel routes datagram-socket
// replies per socket, and on a raw socket the batch identifier separates
// concurrent batches.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "util/error.h"
#include "util/netip.h"

namespace tq {

// An open ICMP socket: the unprivileged datagram kind when the process's
// group is in net.ipv4.ping_group_range, else a raw one where allowed.
// Owns fd and closes it when destroyed; movable, not copyable.
struct ICMPSocket {
  int fd = -1;
  bool raw = false;  // raw sockets see the IP header and every ICMP message

  ICMPSocket() = default;
  ICMPSocket(int socketFd, bool isRaw) : fd(socketFd), raw(isRaw) {}
  ICMPSocket(ICMPSocket&& other) noexcept : fd(other.fd), raw(other.raw) { other.fd = -1; }
  ICMPSocket& operator=(ICMPSocket&& other) noexcept;
  ICMPSocket(const ICMPSocket&) = delete;
  ICMPSocket& operator=(const ICMPSocket&) = delete;
  ~ICMPSocket();
};

// Opens the datagram socket on 0.0.0.0, else a raw one. When neither opens:
// "cannot open an ICMP socket (<why the datagram socket failed>): add the
// service's group to the sysctl net.ipv4.ping_group_range".
Result<ICMPSocket> listenICMP();

// One echo request per address on one socket; the round-trip times (steady
// clock) of the addresses that answered before timeout, keyed by the
// address as given. Returns as soon as every address that was sent a
// request has answered, else after timeout. IPv4-mapped addresses are
// probed as IPv4; other IPv6 addresses, unreachable addresses and failed
// sends simply have no entry. An address listed twice is measured from its
// later request. Fails only with listenICMP's error.
Result<std::map<IPAddr, std::chrono::nanoseconds>> ping(const std::vector<IPAddr>& addrs,
                                                        std::chrono::milliseconds timeout);

}  // namespace tq
