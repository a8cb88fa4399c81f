// The kernel's "wireguard" generic netlink family (libmnl).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/wg_device.h"
#include "util/error.h"

namespace tq {

class WgNetlink {
 public:
  // Resolves the family id. Nothing (not an error) when the kernel has no
  // such family; an error when generic netlink itself cannot be reached.
  static Result<std::unique_ptr<WgNetlink>> open();

  // WG_CMD_GET_DEVICE as a dump: the kernel answers a large device in
  // several messages; all of them are read. ENODEV when no such device.
  Result<WgDevice> get(const std::string& name);

  // WG_CMD_SET_DEVICE: peers with WGPEER_F_REMOVE_ME or
  // WGPEER_F_REPLACE_ALLOWEDIPS; a change too large for one message is
  // split over several, continuing a peer's allowed networks without the
  // replace flag, as the kernel expects.
  Status set(const std::string& name, const WgDeviceChange& change);

  uint16_t familyID() const { return family_; }

 private:
  explicit WgNetlink(uint16_t family) : family_(family) {}
  const uint16_t family_;
};

// The messages of a SET for `change`, each at most maxSize bytes, in the
// order they must be sent (sequence numbers are set when sending). There is
// always at least one message: an empty change still names the device. A
// peer that does not fit moves to the next message; a peer whose allowed
// networks do not fit is repeated there without WGPEER_F_REPLACE_ALLOWEDIPS
// so the rest is appended. Fails when maxSize cannot hold even one peer.
Result<std::vector<std::string>> buildSetMessages(uint16_t family, const std::string& name,
                                                  const WgDeviceChange& change, std::size_t maxSize);

// The device described by the messages of a GET dump, parsed as get()
// parses the kernel's replies; exposed so tests can feed split and
// malformed replies.
Result<WgDevice> parseDeviceMessages_ForTest(const std::vector<std::string>& msgs);

// buildSetMessages for tests: no messages when it fails.
std::vector<std::string> buildSetMessages_ForTest(uint16_t family, const std::string& name,
                                                  const WgDeviceChange& change, std::size_t maxSize);

}  // namespace tq
