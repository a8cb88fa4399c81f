/*
 * Makes recovery codes and their stored digests. newRecoveryCode maps eight random bytes onto the
 * alphabet. newRecoveryCodes pairs each code with hashRecovery at the same index. hashRecovery
 * normalizes the text before SHA-256, so the typed variants of one code hash alike.
 */
#include "auth/recovery.h"

#include <array>
#include <cstdint>

#include "util/codec.h"
#include "util/random.h"

namespace tq {
namespace {

constexpr std::size_t kRecoverySymbols = 8;

// The alphabet has 32 symbols, so the low 5 bits of a random byte pick one
// uniformly.
static_assert(kRecoveryAlphabet.size() == 32);

std::string newRecoveryCode() {
  std::array<uint8_t, kRecoverySymbols> raw{};
  randomBytes(raw.data(), raw.size());
  std::string code;
  code.reserve(kRecoverySymbols + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The hyphen goes in before the fifth symbol, making nine characters, which is why one extra
    // byte is reserved.
    if (i == kRecoverySymbols / 2) code.push_back('-');
    // Masking with 31 leaves 0..31, always a valid index into the 32-symbol alphabet.
    code.push_back(kRecoveryAlphabet[raw[i] & 31]);
  }
  return code;
}

}  // namespace

Result<recoveryCodes> newRecoveryCodes() {
  recoveryCodes out;
  out.codes.reserve(kRecoveryCodeCount);
  out.digests.reserve(kRecoveryCodeCount);
  for (std::size_t i = 0; i < kRecoveryCodeCount; ++i) {
    out.codes.push_back(newRecoveryCode());
    out.digests.push_back(hashRecovery(out.codes.back()));
  }
  return out;
}

std::string hashRecovery(std::string_view code) {
  std::string canonical;
  canonical.reserve(code.size());
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    // Only ASCII letters are folded, so "abcd-efgh" hashes as "ABCDEFGH".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    canonical.push_back(c);
  }
  return hexEncode(sha256(canonical));
}

}  // namespace tq
