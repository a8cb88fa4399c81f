// An in-memory Kernel for tests of the layers above the network engine.
//
// Apply records each configuration it gets and succeeds, or fails with the
// error set by failWith. Sample and Ping answer what the test set (nothing
// by default); everything else does nothing and succeeds.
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
  // Answers every Ping; by default nobody answers.
  using PingFn = std::function<Result<std::map<IPAddr, std::chrono::nanoseconds>>(const std::vector<IPAddr>&)>;
  void onPing(PingFn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    ping_ = std::move(fn);
  }

  Result<std::map<IPAddr, std::chrono::nanoseconds>> Ping(const std::vector<IPAddr>& addrs,
                                                          std::chrono::milliseconds) override {
    PingFn fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pinged_.push_back(addrs);
      fn = ping_;
    }
    if (fn) return fn(addrs);
    return std::map<IPAddr, std::chrono::nanoseconds>{};
  }

  // The address lists of every Ping so far, oldest first.
  std::vector<std::vector<IPAddr>> pinged() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pinged_;
  }

  // What Sample answers from now on (for any interface), or its error.
  void setSamples(Result<std::vector<PeerSample>> samples) {
    std::lock_guard<std::mutex> lock(mu_);
    samples_ = std::move(samples);
  }

  Result<std::vector<PeerSample>> Sample(const std::string&) override {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  std::string Uplink(const Config&, bool) override { return ""; }

 private:
  mutable std::mutex mu_;
  std::vector<Config> applied_;   // guarded by mu_
  std::optional<Error> failure_;  // guarded by mu_
  Result<std::vector<PeerSample>> samples_ = std::vector<PeerSample>{};  // guarded by mu_
  PingFn ping_;                                    // guarded by mu_
  std::vector<std::vector<IPAddr>> pinged_;        // guarded by mu_
};

}  // namespace tq::testing
