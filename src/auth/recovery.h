// Recovery codes: one-time codes that stand in for the TOTP code when the
// authenticator is lost.
//
// A code is 8 symbols from a 32-symbol alphabet without the look-alikes 0, 1,
// I and O (40 random bits), shown as "XXXX-XXXX". Only its digest is stored;
// the digest ignores case, hyphens and blanks, so the way a person types the
// code back does not matter.
//
// Pure functions: no state, no locks. Marking a code as used is the caller's
// business.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tq {

inline constexpr std::string_view kRecoveryAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kRecoveryCodeCount = 10;

struct recoveryCodes {
  std::vector<std::string> codes;    // shown to the user once, "XXXX-XXXX"
  std::vector<std::string> digests;  // hashRecovery(codes[i]), stored
};

// kRecoveryCodeCount fresh codes and their digests, in the same order. The
// random source aborts the process rather than fail, so today this always
// succeeds.
Result<recoveryCodes> newRecoveryCodes();

// The stored form of a code: the code upper-cased (ASCII) with every "-"
// and " " removed, then its SHA-256 as 64 lower-case hex digits (no prefix).
std::string hashRecovery(std::string_view code);

}  // namespace tq
