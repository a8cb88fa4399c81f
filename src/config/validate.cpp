/*
 * Checks a whole configuration and returns the first rule it breaks, or success. validate runs the
 * server checks, then the settings, the users and the peers, and stops at the first failure, so
 * the reported rule depends on that order. Peers are checked in one pass against a SeenPeers
 * record of earlier names, addresses and keys, while each user is compared pairwise with the users
 * before it.
 */
#include "config/validate.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "config/ipam.h"
#include "util/netip.h"
#include "util/strings.h"

namespace tq {
namespace {

// Every rejection here is the administrator's (or API caller's) input, so
// every error is a user error shown as it is.

bool isNameChar(char c) {
  // Plain ASCII ranges: any byte outside them fails, including every byte of a non-ASCII letter.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '@' ||
         c == '_' || c == '-';
}

// 1 to 32 of the characters user and peer names share.
bool isNameShape(std::string_view name) {
  // The empty check comes first because all_of is true for an empty range; the length is counted
  // in bytes.
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), isNameChar);
}

// Like the name characters but without . and @, and at most 15 bytes: "wg0" passes, "wg.0" fails.
bool isInterfaceName(std::string_view name) {
  return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
         });
}

// Exact, case-sensitive match, so "INFO" is not in the log level list.
template <std::size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

Status validateServerNetworks(const Server& s) {
  auto v4 = IPPrefix::parse(s.ipv4);
  // The /30 limit follows from the peer rules: a /30 has four addresses, and with the network, the
  // server (network + 1) and the last address reserved, exactly one is left for a peer.
  if (!v4 || !v4->addr().is4() || v4->bits() < 8 || v4->bits() > 30) {
    return fail(userError("IPv4 network must be an IPv4 CIDR between /8 and /30"));
  }
  if (!v4->isMasked()) return fail(badRequest("IPv4 network must be the network address, e.g. {}", v4->masked().str()));

  // IPv6 addresses are the network with the peer's IPv4 address as the
  // last 32 bits, so those bits must belong to the host part.
  auto v6 = IPPrefix::parse(s.ipv6);
  // A /96 leaves exactly the 32 bits an IPv4 address needs; a /112 is refused.
  if (!v6 || !v6->addr().is6() || v6->bits() > 96) {
    return fail(userError("IPv6 network must be an IPv6 CIDR of /96 or larger"));
  }
  if (!v6->isMasked()) return fail(badRequest("IPv6 network must be the network address, e.g. {}", v6->masked().str()));

  // Anything with a blank, slash or colon cannot be a host name; then it
  // must be an address (an IPv6 literal), which rules out "host:port".
  if (s.endpoint.find_first_of(" /:") != std::string::npos && !IPAddr::parse(s.endpoint)) {
    return fail(userError("endpoint must be a host name or IP address without port"));
  }
  return {};
}

Status validateServer(const Server& s) {
  if (!inRange(s.listenPort, 1, 65535)) return fail(userError("listen port must be 1–65535"));
  if (!inRange(s.endpointPort, 0, 65535)) return fail(userError("endpoint port must be 0–65535"));
  if (!inRange(s.mtu, 1280, 9000)) return fail(userError("MTU must be 1280–9000"));
  if (!isInterfaceName(s.interface)) {
    return fail(userError("interface name must be 1–15 characters: letters, digits, _ and -"));
  }
  if (auto st = validateServerNetworks(s); !st) return st;

  const ClientDefaults& cd = s.clientDefaults;
  // An unset list becomes an empty one, which always passes; DNS entries must be addresses,
  // AllowedIPs entries networks.
  if (auto st = validateHostList(cd.dns.value_or(std::vector<std::string>{}), "DNS", false); !st) return st;
  if (auto st = validateHostList(cd.allowedIPs.value_or(std::vector<std::string>{}), "AllowedIPs", true); !st) {
    return st;
  }
  if (!inRange(cd.keepalive, 0, 3600)) return fail(userError("keepalive must be 0–3600 seconds"));
  return {};
}

Status validateSettings(const Config& cfg) {
  if (!inRange(cfg.log.maxSizeMB, 1, 1000)) return fail(badRequest("log file size must be {}–{} MB", 1, 1000));
  if (!inRange(cfg.log.maxFiles, 1, 100)) return fail(badRequest("kept log files must be {}–{}", 1, 100));
  static constexpr std::array<std::string_view, 4> kLevels = {"debug", "info", "warn", "error"};
  if (!oneOf(cfg.log.level, kLevels)) return fail(userError("log level must be debug, info, warn or error"));

  if (!inRange(cfg.stats.hourlyHours, 24, 744)) {
    return fail(badRequest("hourly traffic history must be {}–{} hours", 24, 744));
  }
  if (!inRange(cfg.stats.dailyDays, 7, 3660)) {
    return fail(badRequest("daily traffic history must be {}–{} days", 7, 3660));
  }

  static constexpr std::array<std::string_view, 6> kPages = {"nginx", "apache", "soon", "blank", "forbidden", "private"};
  if (!oneOf(cfg.decoy.page, kPages)) return fail(badRequest("unknown decoy page {}", quote(cfg.decoy.page)));

  const TLSConfig& tls = cfg.web.tls;
  static constexpr std::array<std::string_view, 4> kModes = {"off", "acme", "files", "selfsigned"};
  if (!oneOf(tls.mode, kModes)) return fail(badRequest("unknown tls.mode {}", quote(tls.mode)));
  // Modes "off" and "selfsigned" need no further fields; "acme" needs a domain and "files" both
  // paths.
  if (tls.mode == "acme" && tls.domain.empty()) return fail(userError("tls.domain is required for Let's Encrypt"));
  if (tls.mode == "files" && (tls.certFile.empty() || tls.keyFile.empty())) {
    return fail(userError("tls.certFile and tls.keyFile are required for mode \"files\""));
  }
  return {};
}

Status validateUsers(const Config& cfg) {
  // Each user is checked only against the users before it, so of two clashing entries the later
  // one is named. Names clash regardless of ASCII case ("Alice" and "alice"), while ids must match
  // exactly.
  if (cfg.users.empty()) return fail(userError("at least one user is required"));
  for (std::size_t i = 0; i < cfg.users.size(); ++i) {
    const User& u = cfg.users[i];
    if (auto st = validateUsername(u.username); !st) return fail(wrapf(st.error(), "user {}", quote(u.username)));
    for (std::size_t j = 0; j < i; ++j) {
      if (equalFoldASCII(cfg.users[j].username, u.username)) {
        return fail(badRequest("username {} is used twice", quote(u.username)));
      }
    }
    // The scan stops before index i, so a user is never compared with itself; an empty id fails in
    // the same condition.
    const bool idTaken = std::any_of(cfg.users.begin(), cfg.users.begin() + static_cast<std::ptrdiff_t>(i),
                                     [&](const User& earlier) { return earlier.id == u.id; });
    if (u.id.empty() || idTaken) return fail(badRequest("user {}: missing or duplicate id", quote(u.username)));
    if (u.note.size() > 200) {
      return fail(badRequest("user {}: note must be at most 200 characters", quote(u.username)));
    }
  }
  // Tokens are checked after every user has passed, so a token may belong to any user in the list.
  for (const APIToken& t : cfg.apiTokens) {
    const bool owned =
        std::any_of(cfg.users.begin(), cfg.users.end(), [&](const User& u) { return u.id == t.userId; });
    if (!owned) return fail(badRequest("API token {} belongs to no user", quote(t.name)));
  }
  return {};
}

// What the peers checked so far use. Each peer is checked against these
// sets rather than against every earlier peer, so a large configuration
// validates in linear time.
struct SeenPeers {
  // The string_views point into the peers of the Config passed to validate, which outlives this
  // set.
  std::unordered_set<std::string_view> names;
  std::unordered_set<uint32_t> addresses;
  std::unordered_set<std::string_view> keys;
};

// Checks one peer against the peers before it and records it in seen.
// Precondition: the server network passed validateServer.
Status validatePeer(const Config& cfg, const Peer& p, const IPPrefix& net, SeenPeers& seen) {
  // Checks run name, address, key, lists, keepalive, then latency check, and the first failure
  // returns; the name, address and key enter seen one by one as each passes its uniqueness test.
  const std::string name = quote(p.name);

  if (auto st = validatePeerName(p.name); !st) return fail(wrapf(st.error(), "peer {}", name));
  // insert reports false when the name is already present; unlike usernames, peer names compare
  // case-sensitively.
  if (!seen.names.insert(p.name).second) return fail(badRequest("peer name {} is used twice", name));

  auto ip = IPAddr::parse(p.ipv4);
  if (!ip || !net.contains(*ip)) {
    return fail(badRequest("peer {}: address {} is outside {}", name, p.ipv4, cfg.server.ipv4));
  }
  // The network address, the server (network + 1) and the last address
  // are never handed to peers.
  const uint32_t v = ip->v4Value();
  const uint32_t first = net.addr().v4Value();
  if (v == first || v == first + 1 || *ip == lastAddr(net)) {
    return fail(badRequest("peer {}: address {} is reserved", name, p.ipv4));
  }
  if (!seen.addresses.insert(v).second) return fail(badRequest("address {} is used twice", p.ipv4));

  // An empty key is neither checked nor recorded, so any number of peers may lack a key.
  if (!p.publicKey.empty() && !seen.keys.insert(p.publicKey).second) {
    return fail(badRequest("peer {}: public key is used by another peer", name));
  }
  if (auto st = validateHostList(p.dns, "DNS", false); !st) return fail(wrapf(st.error(), "peer {}", name));
  if (auto st = validateHostList(p.allowedIPs, "AllowedIPs", true); !st) {
    return fail(wrapf(st.error(), "peer {}", name));
  }
  if (p.keepalive && !inRange(*p.keepalive, 0, 3600)) {
    return fail(badRequest("peer {}: keepalive must be 0–3600 seconds", name));
  }
  if (!p.latencyCheck.empty() && p.latencyCheck != "active" && p.latencyCheck != "always") {
    return fail(badRequest("peer {}: latency check must be off, active or always", name));
  }
  return {};
}

}  // namespace

Status validate(const Config& cfg) {
  if (auto st = validateServer(cfg.server); !st) return st;
  if (auto st = validateSettings(cfg); !st) return st;
  if (auto st = validateUsers(cfg); !st) return st;
  // validateServer succeeded only after this same parse succeeded, so the dereference has a value;
  // the prefix is parsed once for all peers.
  const IPPrefix net = *IPPrefix::parse(cfg.server.ipv4);
  SeenPeers seen;
  for (const Peer& p : cfg.peers) {
    if (auto st = validatePeer(cfg, p, net, seen); !st) return st;
  }
  return {};
}

Status validateUsername(std::string_view name) {
  // isNameShape is tested first, so name.front() is reached only on a non-empty name; ".admin"
  // fails, "admin.1" passes.
  if (!isNameShape(name) || name.front() == '-' || name.front() == '.') {
    return fail(userError("username must be 1–32 characters: letters, digits and . @ _ -, not starting with - or ."));
  }
  return {};
}

Status validatePeerName(std::string_view name) {
  // The order of the checks picks the message: "123" is reported as only digits, "-x" as a bad
  // start. The reserved-name match is exact, so "Server" passes.
  if (!isNameShape(name)) return fail(userError("name must be 1–32 characters: letters, digits and . @ _ -"));
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(userError("name cannot be only digits"));
  }
  if (name.front() == '-' || name.front() == '.') return fail(userError("name cannot start with - or ."));
  if (name == "server") return fail(userError("name \"server\" is reserved"));
  return {};
}

Status validateHostList(const std::vector<std::string>& entries, std::string_view label, bool networks) {
  // Stops at the first bad entry; an empty list passes.
  for (const auto& e : entries) {
    if (networks) {
      if (!IPPrefix::parse(e)) return fail(badRequest("{}: {} is not a network in CIDR notation", label, quote(e)));
    } else if (!IPAddr::parse(e, true)) {
      return fail(badRequest("{}: {} is not an IP address", label, quote(e)));
    }
  }
  return {};
}

}  // namespace tq
