#include "auth/secrets.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <semaphore>

#include "util/netip.h"
#include "util/random.h"
#include "util/strings.h"

namespace tq {
namespace {

constexpr uint32_t kPasses = 3;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint8_t kParallelism = 2;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kKeyLen = 32;

// Each computation takes its memory cost at once (64 MiB by default); two
// slots bound what a burst of sign-ins can allocate.
std::counting_semaphore<2> argonSlots(2);

std::atomic<std::size_t> argonRunning{0};
std::atomic<std::size_t> argonPeak{0};

void notePeak(std::size_t now) {
  std::size_t seen = argonPeak.load(std::memory_order_relaxed);
  while (now > seen && !argonPeak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// Releases the slot on every path out of argonKey.
class SlotGuard {
 public:
  SlotGuard() {
    argonSlots.acquire();
    notePeak(argonRunning.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  ~SlotGuard() {
    argonRunning.fetch_sub(1, std::memory_order_relaxed);
    argonSlots.release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

// "name=<decimal>" for an unsigned type, all of the text consumed: a sign,
// an empty number or a value that does not fit is refused.
template <class T>
bool parseParam(std::string_view text, std::string_view name, T& out) {
  if (text.size() <= name.size() + 1 || text.substr(0, name.size()) != name ||
      text[name.size()] != '=') {
    return false;
  }
  std::string_view digits = text.substr(name.size() + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = value;
  return true;
}

struct ArgonParams {
  uint32_t memoryKiB = 0;
  uint32_t passes = 0;
  uint8_t parallelism = 0;
};

// "m=<u32>,t=<u32>,p=<u8>", in this order and nothing else.
std::optional<ArgonParams> parseParams(std::string_view text) {
  auto parts = split(text, ',');
  if (parts.size() != 3) return std::nullopt;
  ArgonParams p;
  unsigned int par = 0;
  if (!parseParam(parts[0], "m", p.memoryKiB) || !parseParam(parts[1], "t", p.passes) ||
      !parseParam(parts[2], "p", par) || par > std::numeric_limits<uint8_t>::max()) {
    return std::nullopt;
  }
  p.parallelism = static_cast<uint8_t>(par);
  return p;
}

}  // namespace

Bytes argonKey(std::string_view password, std::span<const uint8_t> salt, uint32_t passes,
               uint32_t memoryKiB, uint8_t parallelism, std::size_t keyLen) {
  // Parameters libargon2 refuses (salt under 8 bytes, key under 4 bytes,
  // too little memory for the lanes, ...) give an empty key, which matches
  // no stored key; the hashes this program makes never hit them.
  if (keyLen > std::numeric_limits<uint32_t>::max() ||
      password.size() > std::numeric_limits<uint32_t>::max() ||
      salt.size() > std::numeric_limits<uint32_t>::max()) {
    return {};
  }
  Bytes key(keyLen);
  std::string pwd(password);  // argon2_context wants a mutable buffer
  Bytes saltCopy(salt.begin(), salt.end());

  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<uint32_t>(keyLen);
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = saltCopy.data();
  ctx.saltlen = static_cast<uint32_t>(saltCopy.size());
  ctx.t_cost = passes;
  ctx.m_cost = memoryKiB;
  ctx.lanes = parallelism;
  ctx.threads = parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  int rc;
  {
    SlotGuard slot;
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  // The password copy is a secret; do not leave it in freed memory.
  OPENSSL_cleanse(pwd.data(), pwd.size());
  if (rc != ARGON2_OK) return {};
  return key;
}

std::size_t argonPeakForTest() { return argonPeak.load(); }

void resetArgonPeakForTest() { argonPeak.store(argonRunning.load()); }

Result<std::string> hashPassword(std::string_view password) {
  std::array<uint8_t, kSaltLen> salt{};
  // Unlike randomBytes this reports the failure: the callers (password
  // change, installer) can answer with an error instead of stopping.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return fail(Error("hash password: random source failed"));
  }
  Bytes key = argonKey(password, salt, kPasses, kMemoryKiB, kParallelism, kKeyLen);
  if (key.size() != kKeyLen) return fail(Error("hash password: argon2id failed"));
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, kMemoryKiB, kPasses,
                     kParallelism, base64RawEncode(salt), base64RawEncode(key));
}

bool verifyPassword(std::string_view stored, std::string_view password) {
  auto fields = split(stored, '$');
  // The text before the first "$" is not looked at, like the version.
  if (fields.size() != 6 || fields[1] != "argon2id") return false;
  // fields[2], the version, is deliberately not read: every hash is checked
  // as version 19, which is what libargon2 has written for years.
  auto params = parseParams(fields[3]);
  if (!params) return false;
  auto salt = base64RawDecode(fields[4]);
  auto want = base64RawDecode(fields[5]);
  if (!salt || !want) return false;
  if (params->passes == 0 || params->parallelism == 0 || want->empty()) return false;
  Bytes got = argonKey(password, *salt, params->passes, params->memoryKiB, params->parallelism,
                       want->size());
  return constantTimeEqual(got, *want);
}

Status checkPasswordRule(std::string_view password) {
  if (countRunes(password) < kMinPasswordLength) {
    return fail(userError("password must be at least 12 characters"));
  }
  return {};
}

Result<std::string> newPasswordHash(std::string_view password) {
  if (auto st = checkPasswordRule(password); !st) return fail(st.error());
  return hashPassword(password);
}

std::string hashToken(std::string_view token) { return "sha256:" + hexEncode(sha256(token)); }

std::string lockKey(std::string_view clientAddress) {
  auto ip = IPAddr::parse(clientAddress, /*allowZone=*/true);
  // Socket names, "@" and anything else that is not an address are keys of
  // their own; IPv4 clients (also when mapped) are counted one by one.
  if (!ip || ip->is4() || ip->is4In6()) return std::string(clientAddress);
  // One IPv6 client usually owns a whole /64 and can pick any address in
  // it, so counting per address would give it 2^64 fresh counters.
  return IPPrefix(ip->withoutZone(), 64).masked().str();
}

const std::string& dummyHash() {
  // A function-local static: concurrent first callers wait for the one
  // computation and all get the same text.
  static const std::string hash = [] {
    auto h = hashPassword(randomString(16));
    if (!h) {
      std::fprintf(stderr, "tarnquill: decoy hash: %s\n", h.error().message().c_str());
      std::abort();
    }
    return *std::move(h);
  }();
  return hash;
}

}  // namespace tq
