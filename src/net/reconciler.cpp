#include "net/reconciler.h"

#include <algorithm>
#include <stop_token>

#include "logging/log.h"

namespace tq {

Reconciler::Reconciler(Kernel& kernel, Store& store, std::chrono::milliseconds period)
    : kernel_(kernel), store_(store), period_(std::max(period, std::chrono::milliseconds(1))) {}

tq::Status Reconciler::ApplyNow() {
  std::lock_guard<std::mutex> serial(applyMu_);
  // Taken inside the serialising lock: an apply that waited its turn must
  // not push a configuration older than the one applied before it.
  const Config cfg = store_.Get();
  tq::Status result = kernel_.Apply(cfg);
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.lastApply = Time::now();
    status_.lastErr = result ? std::nullopt : std::optional<Error>(result.error());
  }
  if (!result) {
    logError("apply failed", {{"err", result.error()}});
  } else {
    logDebug("config applied to kernel");
  }
  return result;
}

void Reconciler::Kick() {
  {
    std::lock_guard<std::mutex> lock(triggerMu_);
    pending_ = true;
  }
  triggerCv_.notify_one();
}

void Reconciler::Run(const StopSignal& stop) {
  // Registered before triggerMu_ is taken below: a signal raised already
  // runs the callback right here, and it takes triggerMu_ itself.
  const std::stop_callback wake(stop.token(), [this] {
    { std::lock_guard<std::mutex> lock(triggerMu_); }
    triggerCv_.notify_all();
  });

  using Clock = std::chrono::steady_clock;
  Clock::time_point nextTick = Clock::now() + period_;
  std::unique_lock<std::mutex> lock(triggerMu_);
  for (;;) {
    triggerCv_.wait_until(lock, nextTick, [&] { return stop.raised() || pending_ || Clock::now() >= nextTick; });
    if (stop.raised()) return;
    if (pending_) {
      pending_ = false;
    } else {
      const Clock::time_point now = Clock::now();
      if (now < nextTick) continue;  // spurious wake-up
      // Stay on the period's grid; ticks that fell due during a long apply
      // count as one, as with a ticker whose channel holds one tick.
      while (nextTick <= now) nextTick += period_;
    }
    lock.unlock();
    static_cast<void>(ApplyNow());  // recorded and logged there
    lock.lock();
  }
}

ReconcilerStatus Reconciler::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

}  // namespace tq
