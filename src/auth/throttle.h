// Counting failed sign-ins per client, and locking out a client that keeps
// failing.
//
// A client is named by its lock key (lockKey in secrets.h): an IPv4 address
// as is, an IPv6 address as its /64, so one host cannot dodge the count by
// rotating through the addresses of its own network. Five counted failures
// in a row lock the key for 15 minutes; the count then starts again at 0.
// Counted failures do not age: they stay until a success takes them back
// (undo) or removes the record (forget), or until the fifth locks the key.
//
// Not thread-safe: the owner (Auth) guards it with its own mutex, so that
// a failure counted in advance and its undo are exact even when one client
// signs in in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "util/time.h"

namespace tq {

inline constexpr int kFailuresToLock = 5;
inline constexpr std::chrono::minutes kLockTime{15};

struct failState {
  int count = 0;  // failures since the last lock or success, 0..4
  Time until;     // locked while now < until; zero when never locked or lifted
};

// What one counted failure did, so it can be taken back exactly.
struct failUndo {
  std::string key;
  bool causedLock = false;
};

// t moved by d (either sign), to the nanosecond.
Time addDuration(Time t, std::chrono::nanoseconds d);

class throttle {
 public:
  // Counts one failure of the key; the fifth locks it until now + 15 minutes.
  failUndo fail(const std::string& key, Time now);

  // Takes back the failure that produced u. A record removed in the
  // meantime (a success of the same client) stays removed: there is
  // nothing left to take back.
  void undo(const failUndo& u);

  // Whether the key is locked at now.
  bool locked(const std::string& key, Time now) const;

  // Removes the key's record (a completed sign-in).
  void forget(const std::string& key) { fails_.erase(key); }

  // Removes the records whose lock has passed and whose count is 0: they
  // would behave exactly like an absent record.
  void sweep(Time now);

  // The key's record, for tests and the log; nothing when absent.
  const failState* find(const std::string& key) const;
  std::size_t size() const { return fails_.size(); }

 private:
  std::unordered_map<std::string, failState> fails_;
};

}  // namespace tq
