// The authenticator-app state of Auth: pending setups and the replay guard.
#include "auth/auth.h"
#include "auth/totp.h"

namespace tq {

bool Auth::useTOTP(const std::string& userID, std::string_view secret, std::string_view typed) {
  const std::optional<uint64_t> step = totpMatch(secret, typed, now());
  if (!step) return false;
  std::lock_guard lock(mu_);
  auto [it, fresh] = mfa_.totpLast.try_emplace(userID, *step);
  if (fresh) return true;
  // A code is never accepted twice, nor one older than a code accepted.
  if (it->second >= *step) return false;
  it->second = *step;
  return true;
}

void Auth::setPendingTOTP(const std::string& userID, std::string secret) {
  std::lock_guard lock(mu_);
  mfa_.totpSetup[userID] = std::move(secret);
}

std::optional<std::string> Auth::pendingTOTP(const std::string& userID) const {
  std::lock_guard lock(mu_);
  auto it = mfa_.totpSetup.find(userID);
  if (it == mfa_.totpSetup.end()) return std::nullopt;
  return it->second;
}

void Auth::dropPendingTOTP(const std::string& userID) {
  std::lock_guard lock(mu_);
  mfa_.totpSetup.erase(userID);
}

}  // namespace tq
