// Time-based one-time passwords (RFC 6238 over the HOTP of RFC 4226) as the
// second sign-in factor, and the Base32 text authenticator apps read keys in.
//
// The parameters are the ones every authenticator app uses by default:
// HMAC-SHA-1, 6 digits, 30-second steps counted from the Unix epoch. The
// stored secret is the key in Base32 without padding.
//
// Everything here is a pure function of its arguments: no state, no locks;
// the clock comes in as a parameter. Remembering the last accepted step (so
// a code cannot be used twice) is the caller's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/codec.h"
#include "util/error.h"
#include "util/time.h"

namespace tq {

inline constexpr int kTOTPDigits = 6;
inline constexpr std::chrono::seconds kTOTPPeriod{30};

// RFC 4648 Base32 (A-Z, 2-7) without "=" padding: 5 bytes give 8 characters,
// 20 bytes give 32.
std::string base32Encode(std::span<const uint8_t> data);

// Strict inverse of base32Encode: upper-case alphabet only (callers
// upper-case first), no padding, no white space. Text whose length leaves a
// partial final byte (1, 3 or 6 characters over a multiple of 8) or whose
// final character carries non-zero unused bits is rejected, so every byte
// string has exactly one spelling. Nothing on any rejection.
std::optional<Bytes> base32Decode(std::string_view text);

// A new secret: 20 random bytes (the HMAC-SHA-1 block size the RFC
// recommends as key length) as 32 Base32 characters. The random source
// aborts the process rather than fail, so today this always succeeds.
Result<std::string> newTOTPSecret();

// The 6-digit code (leading zeros kept) of the given 30-second step under
// key: HMAC-SHA-1 of the step as 8 big-endian bytes, dynamic truncation,
// modulo 10^6. Any key length works, the empty key included.
std::string totpCode(std::span<const uint8_t> key, uint64_t step);

// Checks a typed code against the secret at time now and returns the step it
// belongs to, or nothing.
//  - The secret is upper-cased (ASCII) and Base32-decoded; a secret that
//    does not decode, or decodes to no bytes at all, matches nothing.
//  - Every character of typed that is not an ASCII digit is dropped, so
//    "123 456" and "123-456" work; unless exactly 6 digits remain, nothing
//    matches.
//  - The current step and one step either side are accepted (clock drift
//    and the time it takes to type), tried in the order current, previous,
//    next; the first that matches is returned. A time before 1970 matches
//    nothing.
// The code comparison is constant-time.
std::optional<uint64_t> totpMatch(std::string_view secret, std::string_view typed, Time now);

// The otpauth:// URI that authenticator apps read from a QR code:
//   otpauth://totp/TARNQUILL:<user>?secret=<secret>&issuer=TARNQUILL
//     &algorithm=SHA1&digits=6&period=30   (one line)
// The label ("TARNQUILL:<user>") is escaped as a URI path segment (RFC 3986
// unreserved and sub-delimiter characters, ":" and "@" stay; every other
// byte becomes %XX with upper-case hex), the issuer as a query value (space
// as "+"). The secret is inserted as given: Base32 needs no escaping.
std::string totpURI(std::string_view secret, std::string_view userName);

}  // namespace tq
