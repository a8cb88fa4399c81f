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

// The messages of a SET for `change`, each at most maxSize bytes, exposed
// so tests can check how large changes are split.
std::vector<std::string> buildSetMessages_ForTest(uint16_t family, const std::string& name,
                                                  const WgDeviceChange& change, std::size_t maxSize);

}  // namespace tq
