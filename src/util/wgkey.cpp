#include "util/wgkey.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "util/codec.h"
#include "util/random.h"

namespace tq {

std::string WgKey::base64() const { return base64Encode(bytes); }

std::optional<WgKey> WgKey::parse(std::string_view text) {
  // 32 bytes are always 44 characters with one "="; checking the length
  // first keeps odd inputs away from the decoder.
  if (text.size() != 44) return std::nullopt;
  auto raw = base64Decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  WgKey key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  return key;
}

WgKey generatePrivateKey() {
  WgKey key;
  randomBytes(key.bytes.data(), key.bytes.size());
  // Curve25519 clamping, as `wg genkey` does, so the stored key is the one
  // every implementation uses.
  key.bytes[0] &= 248;
  key.bytes[31] &= 127;
  key.bytes[31] |= 64;
  return key;
}

WgKey generatePresharedKey() {
  WgKey key;
  randomBytes(key.bytes.data(), key.bytes.size());
  return key;
}

Result<WgKey> publicKey(const WgKey& privateKey) {
  // OpenSSL clamps internally, so unclamped keys give the same public key
  // as in the kernel and `wg pubkey`.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.bytes.data(),
                                   privateKey.bytes.size()),
      &EVP_PKEY_free);
  if (!pkey) return fail(Error("public key: X25519 key setup failed"));
  WgKey pub;
  std::size_t len = pub.bytes.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.bytes.data(), &len) != 1 ||
      len != pub.bytes.size()) {
    return fail(Error("public key: X25519 computation failed"));
  }
  return pub;
}

}  // namespace tq
