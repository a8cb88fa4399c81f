// The Linux implementation of Kernel.
#pragma once

#include <atomic>
#include <memory>

#include "net/kernel.h"
#include "net/rtnl.h"
#include "net/wg_client.h"

namespace tq {

class linuxKernel final : public Kernel {
 public:
  explicit linuxKernel(std::unique_ptr<WgClient> wg);

  Status Apply(const Config& cfg) override;
  std::vector<Check> Checks(const Config& cfg) override;
  Status Close() override;
  Status Down(const Config& cfg) override;
  Result<std::map<IPAddr, std::chrono::nanoseconds>> Ping(const std::vector<IPAddr>& addrs,
                                                          std::chrono::milliseconds timeout) override;
  Result<std::vector<PeerSample>> Sample(const std::string& iface) override;
  std::string Uplink(const Config& cfg, bool ipv6) override;

  // How many device configurations Apply has written; tests prove with it
  // that an Apply with nothing to change writes nothing.
  uint64_t deviceWritesForTest() const { return deviceWrites_.load(); }

 private:
  Result<rtnl::Link> ensureLink(const Config& cfg);
  Status syncAddrs(const rtnl::Link& link, const std::vector<IPPrefix>& wanted);
  Status syncDevice(const Config& cfg);

  const std::unique_ptr<WgClient> wg_;  // safe for concurrent use
  std::atomic<uint64_t> deviceWrites_{0};
};

}  // namespace tq
