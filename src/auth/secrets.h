// Password hashing and the small secrets every credential rests on.
//
// Password hash text (Argon2id version 19, 64 MiB, 3 passes, 2 lanes,
// 16-byte salt, 32-byte key, Base64 without padding), 97 characters:
//   $argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>
// Verification reads the parameters from the text, so hashes made with
// other costs keep working.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/codec.h"
#include "util/error.h"

namespace tq {

inline constexpr std::size_t kMinPasswordLength = 12;  // code points

// A new hash text of password. Fails only when the random source does.
Result<std::string> hashPassword(std::string_view password);

// True when password matches the stored hash text. Never fails: malformed
// text, a zero pass count or parallelism, or an empty key is just false.
// The key comparison is constant-time.
bool verifyPassword(std::string_view stored, std::string_view password);

// The password rule: at least 12 code points (an invalid UTF-8 byte counts
// as one). A user error "password must be at least 12 characters".
Status checkPasswordRule(std::string_view password);

// The password rule, then hashPassword.
Result<std::string> newPasswordHash(std::string_view password);

// Argon2id (no secret, no associated data). At most two run at a time in
// the whole process, each taking 64 MiB with the default cost; callers wait
// for a slot without a time limit.
Bytes argonKey(std::string_view password, std::span<const uint8_t> salt, uint32_t passes,
               uint32_t memoryKiB, uint8_t parallelism, std::size_t keyLen);

// Test hooks: the largest number of Argon2id computations seen running at
// the same time since the last reset.
std::size_t argonPeakForTest();
void resetArgonPeakForTest();

// "sha256:" and the 64 lower-case hex digits of the token text's SHA-256.
std::string hashToken(std::string_view token);

// The key failed sign-ins of a client are counted under: an IPv4 address
// (also IPv4-mapped IPv6) and any text that is not an address as is, an
// IPv6 address as its /64 network ("2001:db8:1:2::/64", zone dropped).
std::string lockKey(std::string_view clientAddress);

// A hash of a random password nobody knows, made once per process: checking
// a password against it costs as much as against a real user's hash, so
// sign-in time does not tell whether a user exists.
const std::string& dummyHash();

}  // namespace tq
