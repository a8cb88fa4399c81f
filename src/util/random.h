// Cryptographically secure random values (OpenSSL's RAND_bytes).
//
// A failing random source cannot be worked around safely, so these helpers
// abort the process on failure instead of returning a weaker value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tq {

// Fills buf with n random bytes.
void randomBytes(void* buf, std::size_t n);

// A uniformly random number in [0, bound); bound > 0.
uint64_t randomBelow(uint64_t bound);

// n random bytes as URL-safe Base64 without padding (A-Z a-z 0-9 - _):
// 32 bytes give 43 characters.
std::string randomString(std::size_t n);

// A random version-4 UUID with the RFC 4122 variant, as 36 lower-case
// characters "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string newID();

}  // namespace tq
