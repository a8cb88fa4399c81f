/*
 * Keeps one failure record per key. fail counts a failure, and the kFailuresToLock-th one resets
 * the count and sets the lock end; the failUndo it returns lets undo restore the record. locked
 * reads only the lock end, and sweep drops records that act like absent ones.
 */
#include "auth/throttle.h"

namespace tq {

Time addDuration(Time t, std::chrono::nanoseconds d) {
  constexpr int64_t kNano = 1'000'000'000;
  // Only the sub-second part of d joins the nanoseconds, which keeps total small; e.g. 0.9 s plus
  // −1.2 s gives total 0.7e9, and the whole seconds move by −1.
  const int64_t total = static_cast<int64_t>(t.nanos()) + d.count() % kNano;
  int64_t sec = t.unixSeconds() + d.count() / kNano + total / kNano;
  int64_t nsec = total % kNano;
  if (nsec < 0) {
    nsec += kNano;
    --sec;
  }
  return Time::fromUnix(sec, static_cast<int32_t>(nsec));
}

failUndo throttle::fail(const std::string& key, Time now) {
  failState& st = fails_[key];
  ++st.count;
  if (st.count < kFailuresToLock) return {key, false};
  st.count = 0;
  st.until = addDuration(now, kLockTime);
  return {key, true};
}

void throttle::undo(const failUndo& u) {
  auto it = fails_.find(u.key);
  if (it == fails_.end()) return;
  failState& st = it->second;
  if (u.causedLock) {
    // Back to the state just before the fifth failure.
    st.count = kFailuresToLock - 1;
    st.until = Time{};
  } else if (st.count > 0) {
    --st.count;
  }
}

bool throttle::locked(const std::string& key, Time now) const {
  auto it = fails_.find(key);
  return it != fails_.end() && now < it->second.until;
}

void throttle::sweep(Time now) {
  std::erase_if(fails_, [now](const auto& kv) { return kv.second.until < now && kv.second.count == 0; });
}

const failState* throttle::find(const std::string& key) const {
  auto it = fails_.find(key);
  return it == fails_.end() ? nullptr : &it->second;
}

}  // namespace tq
