// The firewall table as plain data: its chains and its rules, each rule a
// list of nftables expressions in the order the kernel evaluates them.
//
// Building the plan touches nothing outside its arguments, so what the table
// will hold can be checked without a kernel; firewall.cpp only translates the
// plan into netlink messages, one message per chain and rule, one object per
// expression, in plan order. No libnftnl or kernel types appear here: the
// encoder maps the enumerations below to their NFT_* and NF_* values.
//
// Every expression that loads a value writes register 1 and every test reads
// it; a rule's expressions run left to right and the first test that fails
// ends the rule without a verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "util/netip.h"

namespace tq {

// The kernel's interface-name size (IFNAMSIZ): names are compared as this
// many bytes.
inline constexpr std::size_t kIfNameBytes = 16;

enum class FwMetaKey { IifName, OifName, L4Proto, NfProto };
enum class FwPayloadBase { Network, Transport };
enum class FwHook { Input, Forward, PostRouting };
enum class FwVerdict { Accept, Drop };

// Loads a packet property that the kernel keeps outside the packet bytes.
struct FwMeta {
  FwMetaKey key;
  friend bool operator==(const FwMeta&, const FwMeta&) = default;
};

// Loads len bytes at offset from the start of the network or transport
// header.
struct FwPayload {
  FwPayloadBase base;
  uint32_t offset;
  uint32_t len;
  friend bool operator==(const FwPayload&, const FwPayload&) = default;
};

// Loads the connection-tracking state bits (4 bytes, host byte order).
struct FwCtState {
  friend bool operator==(const FwCtState&, const FwCtState&) = default;
};

// Register 1 = (register 1 & mask) ^ xorBytes; both as long as the value.
struct FwBitwise {
  std::vector<uint8_t> mask;
  std::vector<uint8_t> xorBytes;
  friend bool operator==(const FwBitwise&, const FwBitwise&) = default;
};

// Tests register 1 against data (equal, or with notEqual, different).
struct FwCmp {
  bool notEqual = false;
  std::vector<uint8_t> data;
  friend bool operator==(const FwCmp&, const FwCmp&) = default;
};

// Ends evaluation of the packet in this chain with accept or drop.
struct FwImmediate {
  FwVerdict verdict;
  friend bool operator==(const FwImmediate&, const FwImmediate&) = default;
};

// Source NAT to the output interface's address; no port range, no flags.
struct FwMasquerade {
  friend bool operator==(const FwMasquerade&, const FwMasquerade&) = default;
};

using FwExpr = std::variant<FwMeta, FwPayload, FwCtState, FwBitwise, FwCmp, FwImmediate, FwMasquerade>;

struct FwChain {
  std::string name;
  std::string type;  // "filter" or "nat"
  FwHook hook;
  int32_t priority;
  friend bool operator==(const FwChain&, const FwChain&) = default;
};

struct FwRule {
  std::string chain;
  std::vector<FwExpr> exprs;
  friend bool operator==(const FwRule&, const FwRule&) = default;
};

// The three base chains of the table, in the order they are created:
// input and forward (filter, priority 0) and postrouting (nat, priority
// 100). Every one has policy accept, so the table never blocks what its own
// rules do not drop.
const std::vector<FwChain>& firewallChains();

// The rules cfg calls for, in the order they are appended:
//  input:       UDP to listenPort accept                      (openPort)
//  forward:     wg to wg accept, or drop without peerToPeer
//               wg to each network of lan, drop               (not lanAccess)
//               from wg accept
//               to wg, established or related, accept
//  postrouting: IPv4 source in the server network out of uplinkV4,
//               masquerade                                    (nat, uplinkV4 set)
//               IPv6 source in the server's IPv6 network out of uplinkV6,
//               masquerade                          (nat, ipv6Enabled, uplinkV6 set)
// wg is cfg.server.interface. The uplink names are used as given, whether
// or not such an interface exists now: the rule starts to match once it
// appears. Fails only for a configuration that validation would reject: a
// server network that does not parse or a listen port outside 1..65535.
Result<std::vector<FwRule>> firewallRules(const Config& cfg, const std::string& uplinkV4,
                                          const std::string& uplinkV6, const std::vector<IPPrefix>& lan);

// Matches packets whose source (or, with source false, destination) address
// lies in net: the network-protocol test (so an IPv4 match never hits IPv6
// packets and the reverse), the address load, the prefix mask and a
// comparison with the network address, host bits cleared.
std::vector<FwExpr> addrMatch(const IPPrefix& net, bool source);

// The bytes compared with an interface name: the name, zero-padded to
// kIfNameBytes, or cut to kIfNameBytes when longer than 15 bytes (then no
// terminating zero, as the kernel never stores one that long).
std::vector<uint8_t> ifNameBytes(std::string_view name);

// A short text of an expression or rule for logs and tests:
//  "meta iifname", "payload network 12 4", "ct state",
//  "bitwise & ffffff00 ^ 00000000", "cmp == 11", "cmp != 00000000",
//  "accept", "drop", "masquerade"; a rule joins its expressions with " | ".
std::string describe(const FwExpr& expr);
std::string describe(const FwRule& rule);

}  // namespace tq
