// WireGuard keys: 32-byte Curve25519 values written as 44 characters of
// standard Base64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tq {

struct WgKey {
  std::array<uint8_t, 32> bytes{};

  // 44 characters of standard Base64 with padding.
  std::string base64() const;
  // Exactly 32 bytes of strict standard Base64, or nothing.
  static std::optional<WgKey> parse(std::string_view text);

  friend bool operator==(const WgKey&, const WgKey&) = default;
};

// A new private key: 32 random bytes, clamped as Curve25519 requires.
WgKey generatePrivateKey();

// A new preshared key: 32 random bytes.
WgKey generatePresharedKey();

// The X25519 public key of a private key (the same as `wg pubkey`, also for
// unclamped input). Fails only when the crypto library does.
Result<WgKey> publicKey(const WgKey& privateKey);

}  // namespace tq
