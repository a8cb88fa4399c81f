// Keeps the kernel in line with the stored configuration.
//
// `Apply` of the kernel is idempotent, so the reconciler simply applies the
// whole current configuration whenever there is a reason to: at once when
// asked (`ApplyNow`, after an API change), soon when kicked (`Kick`, after
// a reload) and every period (five minutes in the service), so changes made
// to the interface or the firewall table from outside are undone within
// that time. A failed apply is not retried at once; the next reason tries
// again with the then current configuration. The configuration itself is
// never changed here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "config/store.h"
#include "net/kernel.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/time.h"

namespace tq {

// The outcome of the most recent apply.
struct ReconcilerStatus {
  Time lastApply;                // when it finished; the zero time before the first
  std::optional<Error> lastErr;  // its error; none after a success or before the first
};

class Reconciler {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod = std::chrono::minutes(5);

  // kernel and store are borrowed and must outlive the reconciler.
  Reconciler(Kernel& kernel, Store& store, std::chrono::milliseconds period = kDefaultPeriod);

  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Applies a fresh copy of the current configuration on the calling
  // thread, records the outcome for Status, logs it ("apply failed" with
  // `err` at error level, "config applied to kernel" at debug level) and
  // returns the error of Apply. Calls from several threads run one after
  // the other, each taking its copy only when its turn comes, so the last
  // to finish applied the newest configuration.
  tq::Status ApplyNow();

  // Asks the run loop for an apply without waiting for it. While a request
  // is pending, further requests add nothing: two kicks during a running
  // apply lead to exactly one more.
  void Kick();

  // The run loop: applies on each period tick (the first one period after
  // the start; ticks missed during a long apply are not made up beyond
  // one) and on each kick, until stop is raised, then returns promptly (an
  // apply already running is finished first). Apply errors are only
  // recorded and logged. Run it on one thread at a time.
  void Run(const StopSignal& stop);

  // lastApply and lastErr of the same apply.
  ReconcilerStatus Status() const;

 private:
  Kernel& kernel_;
  Store& store_;
  const std::chrono::milliseconds period_;

  // Serialises whole applies so two never interleave inside the kernel.
  std::mutex applyMu_;

  mutable std::mutex mu_;
  ReconcilerStatus status_;  // guarded by mu_

  std::mutex triggerMu_;
  std::condition_variable triggerCv_;  // signalled on Kick and on stop
  bool pending_ = false;               // guarded by triggerMu_; the trigger of capacity one
};

}  // namespace tq
