// Byte encodings: Base64 (standard and URL-safe, with or without padding),
// hexadecimal, and the SHA-256 digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

using Bytes = std::vector<uint8_t>;

// Standard alphabet with "=" padding.
std::string base64Encode(std::span<const uint8_t> data);
// Strict: standard alphabet, correct padding, no white space.
std::optional<Bytes> base64Decode(std::string_view text);

// Standard alphabet without padding (password hash texts).
std::string base64RawEncode(std::span<const uint8_t> data);
std::optional<Bytes> base64RawDecode(std::string_view text);

// URL-safe alphabet without padding (tokens, identifiers in URLs).
std::string base64URLEncode(std::span<const uint8_t> data);
std::optional<Bytes> base64URLDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::span<const uint8_t> data);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
std::array<uint8_t, 32> sha256(std::string_view data);

// Compares in time that depends only on the lengths, not on the contents.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tq
