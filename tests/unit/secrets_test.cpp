/*
 * Tests the password and token helpers: Argon2id hashing and verification in the dollar-separated
 * text form, the raw key derivation argonKey against libargon2, the minimum password length rule,
 * the prefixed SHA-256 token hash, the key used to group clients for locking, the shared dummy
 * hash, and the gate that limits concurrent Argon2 work. Hash texts built by cheapHash or by
 * libargon2 itself keep most cases fast and check the format against an independent encoder. The
 * concurrency tests release their threads together from a latch so first calls and overlaps really
 * race.
 */
#include "auth/secrets.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "util/codec.h"
#include "util/strings.h"

namespace tq {
namespace {

// Concatenates s n times; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A hash text with cheap parameters, built from argonKey, so the parsing
// tests run in milliseconds.
std::string cheapHash(std::string_view password, std::string_view version = "v=19",
                      std::string_view params = "m=64,t=1,p=1") {
  // A fixed salt, so the text is the same on every run.
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // argonKey takes passes, memory and lanes in that order, then the key length; these match the
  // default params text, so other params yield a text whose key no longer fits.
  const Bytes key = argonKey(password, salt, 1, 64, 1, 32);
  return fmt::format("$argon2id${}${}${}${}", version, params, base64RawEncode(salt),
                     base64RawEncode(key));
}

TEST(HashPassword, FormatAndRoundTripAtFullCost) {
  auto h = hashPassword("correct horse battery");
  ASSERT_TRUE(h) << h.error().message();
  // 31 characters of prefix, 22 for the 16-byte salt in unpadded base64, one dollar and 43 for the
  // 32-byte key: 31 + 22 + 1 + 43 = 97.
  EXPECT_EQ(h->size(), 97u);
  EXPECT_EQ(h->substr(0, 31), "$argon2id$v=19$m=65536,t=3,p=2$");
  // The leading dollar gives an empty first field, so the six fields are empty, type, version,
  // parameters, salt and key.
  auto fields = split(*h, '$');
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(base64RawDecode(fields[4])->size(), 16u);
  EXPECT_EQ(base64RawDecode(fields[5])->size(), 32u);

  EXPECT_TRUE(verifyPassword(*h, "correct horse battery"));
  EXPECT_FALSE(verifyPassword(*h, "correct horse batterY"));

  // A fresh salt each time.
  auto again = hashPassword("correct horse battery");
  ASSERT_TRUE(again);
  // Equal texts would mean the salt was reused.
  EXPECT_NE(*again, *h);
}

TEST(HashPassword, LibargonEncodedHashWithOtherCostVerifies) {
  // Made by libargon2's own encoder, so the text format and the parameter
  // order (t, m, p) are checked against the reference, not against ourselves.
  const std::string password = "another password";
  const uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  char encoded[128];
  // The library takes passes, memory and lanes in that order but writes them as m, t, p in the
  // text.
  ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, password.data(), password.size(), salt, sizeof salt,
                                  32, encoded, sizeof encoded),
            ARGON2_OK);
  const std::string text = encoded;
  // 30 characters cover the whole parameter field, fixing its order independently of our own
  // encoder.
  ASSERT_EQ(text.substr(0, 30), "$argon2id$v=19$m=19456,t=2,p=1");
  EXPECT_TRUE(verifyPassword(text, password));
  EXPECT_FALSE(verifyPassword(text, "another passwore"));
}

TEST(ArgonKey, MatchesLibargonRawHash) {
  const std::string password = "pw";
  const Bytes salt(16, 0x5a);
  struct Case {
    uint32_t t, m;
    uint8_t p;
    std::size_t len;
  };
  // Costs and key lengths vary so that a swapped argument or an ignored length shows as a
  // mismatch.
  for (const Case c : {Case{1, 64, 1, 32}, Case{2, 128, 2, 16}, Case{3, 256, 4, 64}}) {
    SCOPED_TRACE(fmt::format("t={} m={} p={} len={}", c.t, c.m, c.p, c.len));
    Bytes want(c.len);
    ASSERT_EQ(argon2id_hash_raw(c.t, c.m, c.p, password.data(), password.size(), salt.data(),
                                salt.size(), want.data(), want.size()),
              ARGON2_OK);
    EXPECT_EQ(argonKey(password, salt, c.t, c.m, c.p, c.len), want);
  }
  // Parameters libargon2 refuses give no key instead of a crash.
  EXPECT_TRUE(argonKey(password, Bytes(4, 1), 1, 64, 1, 32).empty());  // salt too short
  // Refused parameters give an empty key rather than an error value, so callers test for empty.
  EXPECT_TRUE(argonKey(password, salt, 1, 64, 1, 2).empty());          // key too short
  EXPECT_TRUE(argonKey(password, salt, 1, 8, 4, 32).empty());          // memory below 8 per lane
}

TEST(VerifyPassword, ParametersComeFromTheText) {
  const std::string good = cheapHash("open sesame!");
  ASSERT_TRUE(verifyPassword(good, "open sesame!"));
  EXPECT_FALSE(verifyPassword(good, "open sesame?"));

  // The version field is not read: v=16 (and anything else) checks as v=19.
  EXPECT_TRUE(verifyPassword(cheapHash("open sesame!", "v=16"), "open sesame!"));
  // Even a version that isn't a number verifies, so the field is skipped entirely.
  EXPECT_TRUE(verifyPassword(cheapHash("open sesame!", "v=x"), "open sesame!"));

  // The same salt and key read with other parameters no longer match.
  EXPECT_FALSE(verifyPassword(cheapHash("open sesame!", "v=19", "m=64,t=2,p=1"), "open sesame!"));

  // A shorter stored key is compared over its own length.
  const Bytes salt(16, 3);
  // A 16-byte key made with the same salt and costs still verifies, so the expected length comes
  // from the stored key rather than a fixed 32.
  const std::string shortKey =
      fmt::format("$argon2id$v=19$m=64,t=1,p=1${}${}", base64RawEncode(salt),
                  base64RawEncode(argonKey("open sesame!", salt, 1, 64, 1, 16)));
  EXPECT_TRUE(verifyPassword(shortKey, "open sesame!"));
}

TEST(VerifyPassword, MalformedTextsAreFalse) {
  const std::string good = cheapHash("open sesame!");
  const auto f = split(good, '$');
  const std::string salt(f[4]), key(f[5]);
  // The salt defaults when s is empty, but the key defaults only when k's data pointer is null, so
  // an explicit "" gives an empty key while an omitted k gives the good one.
  auto with = [&](std::string_view params, std::string_view s = {}, std::string_view k = {}) {
    return fmt::format("$argon2id$v=19${}${}${}", params, s.empty() ? salt : std::string(s),
                       k.data() == nullptr ? key : std::string(k));
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text differs from a valid one in a single respect and must verify as false. 4294967360 is
  // 2^32 + 64, 4294967297 is 2^32 + 1 and 257 is 256 + 1, so a parser that wrapped them would read
  // the valid 64, 1 and 1; only range checks reject them.
  const Case cases[] = {
      {"empty text", ""},
      {"just dollars", "$$$$$"},
      {"seven fields", good + "$"},
      {"five fields", fmt::format("$argon2id$m=64,t=1,p=1${}${}", salt, key)},
      {"argon2i", "$argon2i" + good.substr(9)},
      {"argon2d", "$argon2d" + good.substr(9)},
      {"upper case type", "$ARGON2ID" + good.substr(9)},
      {"empty key", with("m=64,t=1,p=1", salt, "")},
      {"parallelism zero", with("m=64,t=1,p=0")},
      {"passes zero", with("m=64,t=0,p=1")},
      {"parallelism over 255", with("m=64,t=1,p=257")},
      {"memory over 32 bits", with("m=4294967360,t=1,p=1")},
      {"passes over 32 bits", with("m=64,t=4294967297,p=1")},
      {"negative memory", with("m=-64,t=1,p=1")},
      {"plus sign", with("m=+64,t=1,p=1")},
      {"missing number", with("m=,t=1,p=1")},
      {"trailing garbage", with("m=64,t=1,p=1x")},
      {"trailing comma", with("m=64,t=1,p=1,")},
      {"wrong order", with("t=1,m=64,p=1")},
      {"spaces", with("m=64, t=1, p=1")},
      {"missing parameter", with("m=64,t=1")},
      {"salt with padding", with("m=64,t=1,p=1", salt + "==")},
      {"salt with bad character", with("m=64,t=1,p=1", "AAAA*AAAAAAAAAAAAAAAAA")},
      {"key with padding", with("m=64,t=1,p=1", salt, key + "=")},
      {"key in URL-safe alphabet", with("m=64,t=1,p=1", salt, "-_" + key.substr(2))},
      {"key truncated by one character", with("m=64,t=1,p=1", salt, key.substr(0, 42))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verifyPassword(c.text, "open sesame!")) << c.text;
  }
}

TEST(PasswordRule, CountsCodePoints) {
  // A two-byte sequence, so byte counts and code point counts differ.
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    const char* name;
    std::string password;
    bool ok;
  };
  // Twelve code points is the minimum; each invalid byte counts as one, so 12 bytes of 0xFF pass
  // while 11 two-byte characters (22 bytes) fail.
  const Case cases[] = {
      {"empty", "", false},
      {"11 ASCII", std::string(11, 'a'), false},
      {"12 ASCII", std::string(12, 'a'), true},
      {"11 two-byte characters (22 bytes)", repeat(e, 11), false},
      {"12 two-byte characters", repeat(e, 12), true},
      {"11 invalid bytes", std::string(11, '\xFF'), false},
      {"12 invalid bytes", std::string(12, '\xFF'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = checkPasswordRule(c.password);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      // Refusals are flagged as user errors with a fixed message.
      EXPECT_TRUE(st.error().isUser());
      EXPECT_EQ(st.error().message(), "password must be at least 12 characters");
    }
  }
}

TEST(NewPasswordHash, RuleFirstThenHash) {
  // The rule is checked before any hashing, so a short password gets the user error.
  auto refused = newPasswordHash("short");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isUser());
  EXPECT_EQ(refused.error().message(), "password must be at least 12 characters");

  // "twelve chars" is exactly 12 characters, the minimum.
  auto ok = newPasswordHash("twelve chars");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 97u);
  EXPECT_EQ(ok->substr(0, 31), "$argon2id$v=19$m=65536,t=3,p=2$");
}

TEST(HashToken, PrefixedHexDigest) {
  EXPECT_EQ(hashToken("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string h =
      hashToken("wgt_0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop");
  // "sha256:" followed by 64 hex digits: 7 + 64 = 71.
  EXPECT_EQ(h.size(), 71u);
  EXPECT_EQ(h.substr(0, 7), "sha256:");
  // Tokens differing only in the case of their last character hash differently.
  EXPECT_NE(h, hashToken("wgt_0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnoP"));
}

TEST(LockKey, IPv6ClientsShareTheirSlash64) {
  struct Case {
    const char* in;
    const char* want;
  };
  // IPv6 addresses are cut to their first 64 bits and written in lower case as prefix/64, dropping
  // any zone; IPv4 and IPv4-mapped addresses stay whole, and text that isn't a bare address (with
  // a port, a socket path, "@" or empty) comes back unchanged.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"@", "@"},
      {"/run/tarnquill.sock", "/run/tarnquill.sock"},
      {"192.0.2.7:443", "192.0.2.7:443"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lockKey(c.in), c.want);
  }
}

TEST(DummyHash, ConcurrentFirstCallersGetOneText) {
  constexpr int kThreads = 4;
  // The latch releases all four threads together, so they race on the first call.
  std::latch start(kThreads);
  std::vector<const std::string*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = &dummyHash();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // Every thread got the same object, not just equal text.
    ASSERT_EQ(got[i], got[0]);
  }
  EXPECT_EQ(got[0]->size(), 97u);
  EXPECT_EQ(got[0]->substr(0, 31), "$argon2id$v=19$m=65536,t=3,p=2$");
  // Later calls return that same object.
  EXPECT_EQ(&dummyHash(), got[0]);
}

TEST(ArgonSlots, AtMostTwoComputationsRunAtOnce) {
  // Six threads competing for the gate; a round may by chance never have
  // two running at once, so repeat until the gate was seen full.
  constexpr int kThreads = 6;
  // m=2048 makes each computation long enough for threads to overlap.
  const Bytes salt(16, 7);
  bool sawTwo = false;
  for (int round = 0; round < 10 && !sawTwo; ++round) {
    // The peak counter is reset each round so it reflects only that round's threads.
    resetArgonPeakForTest();
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int k = 0; k < 3; ++k) argonKey("pw", salt, 1, 2048, 1, 32);
      });
    }
    for (auto& t : threads) t.join();
    const std::size_t peak = argonPeakForTest();
    // No round may ever see more than two computations running at once.
    ASSERT_LE(peak, 2u);
    sawTwo = peak == 2;
  }
  EXPECT_TRUE(sawTwo) << "two computations never overlapped";
}

}  // namespace
}  // namespace tq
