// An in-memory Kernel for tests of the layers above the network engine.
//
// Apply records each configuration it gets and succeeds, or fails with the
// error set by failWith. Everything else does nothing and succeeds with an
// empty answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/kernel.h"

namespace tq::testing {

class FakeKernel final : public Kernel {
 public:
  // Runs inside every Apply, after the configuration was recorded and
  // outside the fake's lock, so a test can block an apply or watch for
  // overlapping ones. Set it before the kernel is used.
  std::function<void()> onApply;

  tq::Status Apply(const Config& cfg) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      applied_.push_back(cfg);
    }
    if (onApply) onApply();
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_) return fail(*failure_);
    return {};
  }

  // Later applies fail with err; nullopt makes them succeed again.
  void failWith(std::optional<Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(err);
  }

  int applyCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(applied_.size());
  }

  // Copies of every configuration Apply got, oldest first.
  std::vector<Config> applied() const {
    std::lock_guard<std::mutex> lock(mu_);
    return applied_;
  }

  std::vector<Check> Checks(const Config&) override { return {}; }
  tq::Status Close() override { return {}; }
  tq::Status Down(const Config&) override { return {}; }
  Result<std::map<IPAddr, std::chrono::nanoseconds>> Ping(const std::vector<IPAddr>&,
                                                          std::chrono::milliseconds) override {
    return std::map<IPAddr, std::chrono::nanoseconds>{};
  }
  Result<std::vector<PeerSample>> Sample(const std::string&) override { return std::vector<PeerSample>{}; }
  std::string Uplink(const Config&, bool) override { return ""; }

 private:
  mutable std::mutex mu_;
  std::vector<Config> applied_;   // guarded by mu_
  std::optional<Error> failure_;  // guarded by mu_
};

}  // namespace tq::testing
