// Rules that keep a user's second factors consistent, applied inside store
// updates (the user is the working copy's).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace tq {

inline constexpr std::string_view kMFARequiredKeepOne = "two-step sign-in is required here; add another method first";

// A user's first second factor comes with recovery codes: when the user
// has none, a new set is stored (digests) and its codes returned; a user
// who already has codes keeps them and gets nothing. The user's mfa record
// must exist.
Result<std::optional<std::vector<std::string>>> addFirstCodes(User& user);

// After a method was removed from user: with two-step sign-in required and
// no method left, the user error kMFARequiredKeepOne (the caller's update
// is then abandoned); otherwise a record without methods loses its
// recovery codes, which would be a second factor without a first.
Status lastMethodCheck(const Config& cfg, User& user);

}  // namespace tq
