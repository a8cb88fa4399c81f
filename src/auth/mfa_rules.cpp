/*
 * Keeps recovery codes in step with a user's second factors inside a store update. addFirstCodes
 * hands out codes along with the first method, and lastMethodCheck enforces the sign-in policy
 * after a method is removed.
 */
#include "auth/mfa_rules.h"

#include "auth/auth.h"
#include "auth/recovery.h"

namespace tq {

Result<std::optional<std::vector<std::string>>> addFirstCodes(User& user) {
  if (!user.mfa) user.mfa.emplace();
  // Existing codes mean success with nothing to show, not an error.
  if (!user.mfa->recoveryCodes.empty()) return std::optional<std::vector<std::string>>();
  Result<recoveryCodes> made = newRecoveryCodes();
  if (!made) return fail(made.error());
  user.mfa->recoveryCodes = std::move(made->digests);
  return std::optional<std::vector<std::string>>(std::move(made->codes));
}

Status lastMethodCheck(const Config& cfg, User& user) {
  if (hasMFA(user)) return {};
  if (cfg.signin.requireMfa) return fail(userError(std::string(kMFARequiredKeepOne)));
  if (user.mfa) user.mfa->recoveryCodes.clear();
  return {};
}

}  // namespace tq
