/*
 * Converts bytes to Base64 text in the standard and URL-safe alphabets, with or without padding,
 * and back again, and also provides lower-case hex, SHA-256 through OpenSSL's EVP interface, and
 * an equality test whose running time depends only on the lengths. One encoder and one decoder do
 * all the Base64 work; each public function picks an alphabet, its reverse table and whether to
 * pad. The padded decoder only strips the trailing "=" and passes the rest to the unpadded
 * decoder. The reverse tables are built at compile time from the alphabet strings, so the two
 * always agree.
 */
#include "util/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace tq {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// No 6-bit value reaches 0xFF, so this marker cannot be mistaken for a real character value.
constexpr uint8_t kInvalid = 0xFF;

// Reverse lookup: character to its 6-bit value, kInvalid for anything else
// (padding and white space included, so the decoder rejects them unless it
// handles them on purpose).
struct DecodeTable {
  std::array<uint8_t, 256> value{};
  constexpr explicit DecodeTable(std::string_view alphabet) {
    value.fill(kInvalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      // A character maps to its position in the alphabet: 'A' to 0, '/' to 63 in the standard
      // table.
      value[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
  }
};

constexpr DecodeTable kStdTable(kStdAlphabet);
constexpr DecodeTable kURLTable(kURLAlphabet);

std::string encode(std::span<const uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  // This is the padded length: 4 bytes give (4+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  // One leftover byte (8 bits) needs two characters and two leftover bytes need three. For
  // example, 0xFF gives v = 0xFF0000, which yields indices 63 and 48, so the output is "/w" or,
  // padded, "/w==".
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded text. A final group of 2 or 3 characters must leave its
// unused low bits zero: otherwise two different texts would decode to the
// same bytes, and stored values must have exactly one spelling.
std::optional<Bytes> decodeRaw(std::string_view text, const DecodeTable& table) {
  // A tail of one character carries only 6 bits, which is less than a byte, so no encoder produces
  // this length.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      uint8_t c = table.value[static_cast<uint8_t>(text[i + k])];
      if (c == kInvalid) return std::nullopt;
      v = (v << 6) | c;
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  std::size_t rest = text.size() - i;
  // The text was whole 4-character groups, and empty text yields empty bytes.
  if (rest == 0) return out;
  uint32_t v = 0;
  for (std::size_t k = 0; k < rest; ++k) {
    uint8_t c = table.value[static_cast<uint8_t>(text[i + k])];
    if (c == kInvalid) return std::nullopt;
    v = (v << 6) | c;
  }
  if (rest == 2) {
    // Two characters hold 12 bits: the top 8 are the byte and the low 4 must be zero. "/w" gives
    // 0xFF0 and decodes to 0xFF, while "/x" leaves a low bit set and is rejected.
    if ((v & 0x0F) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v >> 4));
  } else {  // rest == 3
    // Three characters hold 18 bits: the top 16 are two bytes and the low 2 must be zero. The
    // casts keep only the low 8 bits of each shift.
    if ((v & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v >> 10));
    out.push_back(static_cast<uint8_t>(v >> 2));
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> data) { return encode(data, kStdAlphabet, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
  // Padded text is always whole groups of four, so empty text passes this check and decodes to no
  // bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two "=" are stripped. For example, "QQ==" leaves "QQ", which decodes to the single
  // byte 0x41.
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
  }
  // Any "=" left in the body is rejected by the table lookup.
  return decodeRaw(text.substr(0, text.size() - pad), kStdTable);
}

std::string base64RawEncode(std::span<const uint8_t> data) {
  return encode(data, kStdAlphabet, false);
}

std::optional<Bytes> base64RawDecode(std::string_view text) { return decodeRaw(text, kStdTable); }

std::string base64URLEncode(std::span<const uint8_t> data) {
  return encode(data, kURLAlphabet, false);
}

std::optional<Bytes> base64URLDecode(std::string_view text) { return decodeRaw(text, kURLTable); }

std::string hexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // The high nibble comes first, so 0xA5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  // len receives the digest length; checking it against 32 ensures a partly filled array is never
  // returned.
  unsigned int len = 0;
  // EVP_Digest with a built-in algorithm fails only on allocation failure
  // or a broken library; there is no sensible value to return then.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::fputs("tarnquill: SHA-256 computation failed\n", stderr);
    std::abort();
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  return sha256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // A length mismatch returns at once, so the timing can reveal the lengths but not the contents.
  if (a.size() != b.size()) return false;
  // Empty spans may hold null pointers, so they are settled here without calling CRYPTO_memcmp;
  // two empty inputs are equal.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqual(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace tq
