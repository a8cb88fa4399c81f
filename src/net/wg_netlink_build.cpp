// WG_CMD_SET_DEVICE messages for a device change, split by size.
//
// The kernel applies each message on its own, so a change too big for one
// message is cut at peer boundaries and, inside a peer, between allowed
// networks. A peer's first appearance carries its flags and preshared key;
// a continuation repeats only its public key and the remaining networks,
// without WGPEER_F_REPLACE_ALLOWEDIPS, which would drop the networks sent
// before. WGDEVICE_F_REPLACE_PEERS is never used: peers not named stay.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include "net/wg_netlink.h"

namespace tq {
namespace {

// Appends one allowed network as a nested attribute; false (and nothing
// appended) when it does not fit.
bool putAllowedIP(nlmsghdr* nlh, std::size_t max, const IPPrefix& p) {
  nlattr* nest = mnl_attr_nest_start_check(nlh, max, 0);
  if (nest == nullptr) return false;
  bool ok;
  if (p.addr().is4()) {
    const uint32_t be = htonl(p.addr().v4Value());
    ok = mnl_attr_put_u16_check(nlh, max, WGALLOWEDIP_A_FAMILY, AF_INET) &&
         mnl_attr_put_check(nlh, max, WGALLOWEDIP_A_IPADDR, sizeof be, &be);
  } else {
    ok = mnl_attr_put_u16_check(nlh, max, WGALLOWEDIP_A_FAMILY, AF_INET6) &&
         mnl_attr_put_check(nlh, max, WGALLOWEDIP_A_IPADDR, 16, p.addr().bytes16().data());
  }
  ok = ok && mnl_attr_put_u8_check(nlh, max, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(p.bits()));
  if (!ok) {
    mnl_attr_nest_cancel(nlh, nest);
    return false;
  }
  mnl_attr_nest_end(nlh, nest);
  return true;
}

}  // namespace

Result<std::vector<std::string>> buildSetMessages(uint16_t family, const std::string& name,
                                                  const WgDeviceChange& change, std::size_t maxSize) {
  // Room for the headers even when maxSize is absurdly small: the size
  // checks below then fail cleanly instead of writing past the buffer.
  std::vector<uint64_t> storage(std::max<std::size_t>(maxSize, 64) / sizeof(uint64_t) + 1);
  const std::size_t max = maxSize;
  std::vector<std::string> out;
  const auto& peers = change.peers;
  std::size_t peerIdx = 0;  // the next peer to place
  std::size_t ipIdx = 0;    // its next allowed network
  bool continuing = false;  // its first appearance was in an earlier message

  do {
    std::memset(storage.data(), 0, storage.size() * sizeof(uint64_t));
    nlmsghdr* nlh = mnl_nlmsg_put_header(storage.data());
    nlh->nlmsg_type = family;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = WG_CMD_SET_DEVICE;
    genl->version = WG_GENL_VERSION;
    const bool first = out.empty();
    bool ok = max >= nlh->nlmsg_len && mnl_attr_put_strz_check(nlh, max, WGDEVICE_A_IFNAME, name.c_str());
    if (ok && first && change.privateKey) {
      ok = mnl_attr_put_check(nlh, max, WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN, change.privateKey->bytes.data());
    }
    if (ok && first && change.listenPort) {
      ok = mnl_attr_put_u16_check(nlh, max, WGDEVICE_A_LISTEN_PORT, *change.listenPort);
    }
    if (!ok) return fail(errorf("netlink message size {} too small for the device attributes", maxSize));

    std::size_t placed = 0;  // peer entries in this message
    nlattr* peersNest = peerIdx < peers.size() ? mnl_attr_nest_start_check(nlh, max, WGDEVICE_A_PEERS) : nullptr;
    while (peersNest != nullptr && peerIdx < peers.size()) {
      const WgPeerChange& p = peers[peerIdx];
      nlattr* peerNest = mnl_attr_nest_start_check(nlh, max, 0);
      if (peerNest == nullptr) break;
      uint32_t flags = 0;
      if (p.remove) {
        flags = WGPEER_F_REMOVE_ME;
      } else if (!continuing) {
        flags = WGPEER_F_REPLACE_ALLOWEDIPS;
      }
      bool fits = mnl_attr_put_check(nlh, max, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN, p.publicKey.bytes.data());
      if (fits && !p.remove && !continuing) {
        fits = mnl_attr_put_check(nlh, max, WGPEER_A_PRESHARED_KEY, WG_KEY_LEN, p.presharedKey.bytes.data());
      }
      if (fits && flags != 0) fits = mnl_attr_put_u32_check(nlh, max, WGPEER_A_FLAGS, flags);
      std::size_t ipsHere = 0;
      bool ipsDone = true;
      if (fits && !p.remove && ipIdx < p.allowedIPs.size()) {
        nlattr* ipsNest = mnl_attr_nest_start_check(nlh, max, WGPEER_A_ALLOWEDIPS);
        ipsDone = false;
        if (ipsNest != nullptr) {
          while (ipIdx + ipsHere < p.allowedIPs.size() && putAllowedIP(nlh, max, p.allowedIPs[ipIdx + ipsHere])) {
            ++ipsHere;
          }
          mnl_attr_nest_end(nlh, ipsNest);
          ipsDone = ipIdx + ipsHere == p.allowedIPs.size();
        }
      }
      // A peer with none of its (remaining) networks here moves whole to
      // the next message: a first appearance that replaced the networks
      // with nothing would leave the peer unreachable in between.
      if (!fits || (!ipsDone && ipsHere == 0)) {
        mnl_attr_nest_cancel(nlh, peerNest);
        break;
      }
      mnl_attr_nest_end(nlh, peerNest);
      ++placed;
      if (ipsDone) {
        ++peerIdx;
        ipIdx = 0;
        continuing = false;
      } else {
        ipIdx += ipsHere;
        continuing = true;
        break;
      }
    }
    if (peersNest != nullptr) {
      if (placed == 0) {
        mnl_attr_nest_cancel(nlh, peersNest);
      } else {
        mnl_attr_nest_end(nlh, peersNest);
      }
    }
    // The first message may be filled by the device's own attributes; any
    // later one must make progress or the size can never work.
    if (placed == 0 && peerIdx < peers.size() && !first) {
      return fail(errorf("netlink message size {} too small for one peer", maxSize));
    }
    out.emplace_back(reinterpret_cast<const char*>(storage.data()), nlh->nlmsg_len);
  } while (peerIdx < peers.size());
  return out;
}

std::vector<std::string> buildSetMessages_ForTest(uint16_t family, const std::string& name,
                                                  const WgDeviceChange& change, std::size_t maxSize) {
  auto msgs = buildSetMessages(family, name, change, maxSize);
  return msgs ? std::move(*msgs) : std::vector<std::string>();
}

}  // namespace tq
