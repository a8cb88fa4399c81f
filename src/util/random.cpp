#include "util/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "util/codec.h"

namespace tq {

void randomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // RAND_bytes takes an int count; large requests go in pieces.
  while (n > 0) {
    int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      // Keys, salts and tokens made from a broken source would look fine
      // and be guessable; stopping is the only safe answer.
      char detail[256];
      ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
      std::fprintf(stderr, "tarnquill: random source failed: %s\n", detail);
      std::abort();
    }
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

uint64_t randomBelow(uint64_t bound) {
  if (bound == 0) {
    std::fputs("tarnquill: randomBelow(0)\n", stderr);
    std::abort();
  }
  // Values below `threshold` = 2^64 mod bound would make the smallest
  // residues more likely; drawing again removes the bias.
  uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    uint64_t v = 0;
    randomBytes(&v, sizeof v);
    if (v >= threshold) return v % bound;
  }
}

std::string randomString(std::size_t n) {
  Bytes buf(n);
  randomBytes(buf.data(), n);
  return base64URLEncode(buf);
}

std::string newID() {
  std::array<uint8_t, 16> b{};
  randomBytes(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

}  // namespace tq
