#include "auth/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "util/product.h"
#include "util/random.h"

namespace tq {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint8_t kInvalid = 0xFF;
constexpr std::size_t kSecretBytes = 20;

struct base32Table {
  std::array<uint8_t, 256> value{};
  constexpr base32Table() {
    value.fill(kInvalid);
    for (std::size_t i = 0; i < kBase32Alphabet.size(); ++i) {
      value[static_cast<uint8_t>(kBase32Alphabet[i])] = static_cast<uint8_t>(i);
    }
  }
};

constexpr base32Table kBase32Table;

[[noreturn]] void cryptoFailed(const char* what) {
  std::fprintf(stderr, "tarnquill: %s failed\n", what);
  std::abort();
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// One URI path segment (RFC 3986 pchar): "/" must be escaped so the label
// stays one segment, "?" and "#" so it does not end the path early.
std::string pathEscape(std::string_view s) {
  static constexpr std::string_view kKept = "!$&'()*+,;=:@";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// A query value in application/x-www-form-urlencoded form.
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace

std::string base32Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;  // holds fewer than 5 pending bits between bytes
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 0x1F]);
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::optional<Bytes> base32Decode(std::string_view text) {
  // 8 characters carry 5 bytes; a final group of 2, 4, 5 or 7 characters
  // carries 1 to 4 bytes, while 1, 3 or 6 would end in a partial byte.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    const uint8_t v = kBase32Table.value[static_cast<uint8_t>(ch)];
    if (v == kInvalid) return std::nullopt;
    buffer = (buffer << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // The bits left over pad the last character: they must be zero, or two
  // texts would decode to the same key.
  if (buffer != 0) return std::nullopt;
  return out;
}

Result<std::string> newTOTPSecret() {
  std::array<uint8_t, kSecretBytes> key{};
  randomBytes(key.data(), key.size());
  return base32Encode(key);
}

std::string totpCode(std::span<const uint8_t> key, uint64_t step) {
  std::array<uint8_t, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<uint8_t>(step);
    step >>= 8;
  }

  // HMAC replaces a key longer than the hash's block by its hash, which
  // gives the same MAC; doing it here keeps the length within HMAC()'s int.
  std::array<uint8_t, EVP_MAX_MD_SIZE> shortKey{};
  if (key.size() > 64) {
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), shortKey.data(), &len, EVP_sha1(), nullptr) != 1) {
      cryptoFailed("SHA-1 computation");
    }
    key = std::span<const uint8_t>(shortKey.data(), len);
  }
  // OpenSSL refuses a null key pointer even with length 0.
  static constexpr uint8_t kNoKey = 0;
  const uint8_t* keyData = key.empty() ? &kNoKey : key.data();

  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), keyData, static_cast<int>(key.size()), message.data(), message.size(),
           mac.data(), &macLen) == nullptr ||
      macLen != 20) {
    cryptoFailed("HMAC-SHA-1 computation");
  }

  const std::size_t offset = mac[macLen - 1] & 0x0F;
  const uint32_t binary = (uint32_t{mac[offset]} & 0x7F) << 24 | uint32_t{mac[offset + 1]} << 16 |
                          uint32_t{mac[offset + 2]} << 8 | uint32_t{mac[offset + 3]};
  return fmt::format("{:06}", binary % 1'000'000);
}

std::optional<uint64_t> totpMatch(std::string_view secret, std::string_view typed, Time now) {
  const std::optional<Bytes> key = base32Decode(asciiUpper(secret));
  // An empty key would make every code predictable.
  if (!key || key->empty()) return std::nullopt;

  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() > static_cast<std::size_t>(kTOTPDigits)) return std::nullopt;
  }
  if (digits.size() != static_cast<std::size_t>(kTOTPDigits)) return std::nullopt;

  if (now.unixSeconds() < 0) return std::nullopt;
  const uint64_t step = static_cast<uint64_t>(now.unixSeconds()) /
                        static_cast<uint64_t>(kTOTPPeriod.count());

  // All candidates are computed and compared, so the time taken does not
  // tell which step (if any) matched.
  std::optional<uint64_t> found;
  auto check = [&](uint64_t candidate) {
    if (constantTimeEqual(totpCode(*key, candidate), digits) && !found) found = candidate;
  };
  check(step);
  // At step 0 there is no previous step; wrapping around would try the last one.
  if (step > 0) check(step - 1);
  check(step + 1);
  return found;
}

std::string totpURI(std::string_view secret, std::string_view userName) {
  const std::string label = fmt::format("{}:{}", kDisplayName, userName);
  return fmt::format("otpauth://totp/{}?secret={}&issuer={}&algorithm=SHA1&digits={}&period={}",
                     pathEscape(label), secret, queryEscape(kDisplayName), kTOTPDigits,
                     kTOTPPeriod.count());
}

}  // namespace tq
