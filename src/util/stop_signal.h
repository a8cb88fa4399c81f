// A one-way "time to stop" flag shared by the service's workers.
//
// The service owns one; shutdown raises it once and every worker loop sees
// it: loops that only sleep between rounds use `waitFor`, loops that also
// wait for other events register a `std::stop_callback` on `token()` that
// wakes their own condition variable. Every operation may be called from
// any thread; raising more than once is harmless.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tq {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the signal: wakes every waiter and runs the registered stop
  // callbacks (on this thread). Later calls do nothing.
  void raise() {
    source_.request_stop();
    // Taking the lock orders this notify after any waiter's check of the
    // flag, so no waiter can miss it between checking and sleeping.
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }

  bool raised() const { return source_.stop_requested(); }

  // For std::stop_callback registrations; the token stays valid as long as
  // this object lives.
  std::stop_token token() const { return source_.get_token(); }

  // Sleeps until the signal is raised or timeout has passed; true when it
  // was raised. A raised signal returns at once.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return raised(); });
  }

  // Sleeps until the signal is raised.
  void wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return raised(); });
  }

 private:
  std::stop_source source_;
  mutable std::mutex mu_;  // only pairs waiters with raise; the flag lives in source_
  mutable std::condition_variable cv_;
};

}  // namespace tq
