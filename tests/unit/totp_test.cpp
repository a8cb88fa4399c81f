/*
 * Checks the TOTP helpers: unpadded upper-case base32 in both directions, six-digit codes per
 * 30-second step, matching a typed code within one step of the current one, random secret
 * generation and the otpauth URI. Expected codes in the matching tests come from totpCode itself,
 * so those tests lean on RFC6238Vectors having passed. TotpMatchTest fixes one key, its base32
 * spelling and a time whose step is known, so each case only varies the code, the secret or the
 * clock.
 */
#include "auth/totp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "util/codec.h"
#include "util/time.h"

namespace tq {
namespace {

// Copies the characters as raw bytes with no encoding step, so bytesOf("12345678901234567890") is
// the 20-byte ASCII key used in the code vectors.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10, without the padding.
const struct {
  const char* plain;
  const char* encoded;
} kBase32Vectors[] = {
    {"", ""},
    {"f", "MY"},
    {"fo", "MZXQ"},
    {"foo", "MZXW6"},
    {"foob", "MZXW6YQ"},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI"},
    // The RFC 6238 test key, as authenticator apps are given it.
    {"12345678901234567890", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
};

// Each vector is checked in both directions, and the empty string must encode to and decode from
// an empty result.
TEST(TotpBase32, RFC4648Vectors) {
  for (const auto& v : kBase32Vectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(base32Encode(bytesOf(v.plain)), v.encoded);
    auto decoded = base32Decode(v.encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytesOf(v.plain));
  }
}

// Only the exact spelling base32Encode produces may decode. An n-byte input encodes to ceil(8n/5)
// characters (0, 2, 4, 5, 7 or 8 per group), so lengths 1, 3 and 6 cannot occur. "MZ" carries 10
// bits for one byte, so its last 2 bits must be zero, and "MZXW7" differs from the valid "MZXW6"
// only in such trailing bits.
TEST(TotpBase32, RejectsNonCanonicalText) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"lower case", "mzxw6"},
      {"padding", "MY======"},
      {"single pad", "MZXW6YQ="},
      {"digit 0", "MZXW0"},
      {"digit 1", "MZXW1"},
      {"digit 8", "MZXW8"},
      {"blank inside", "MZXW 6"},
      {"length 1 over a group", "M"},
      {"length 3 over a group", "MZX"},
      {"length 6 over a group", "MZXW6Y"},
      {"length 9", "MZXW6YTBO"},
      {"unused bits set after 1 byte", "MZ"},
      {"unused bits set after 2 bytes", "MZXR"},
      {"unused bits set after 3 bytes", "MZXW7"},
      {"unused bits set after 4 bytes", "MZXW6YR"},
      {"high byte", "MZ\xC3\x89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base32Decode(c.text)) << c.text;
  }
  // The explicit length 4 keeps the embedded NUL inside the view, so the decoder has to reject it
  // rather than stop at it.
  EXPECT_FALSE(base32Decode(std::string_view("MZ\0Q", 4)));
}

// Random bytes survive a round trip; random text either fails or is the one
// spelling of what it decodes to.
TEST(TotpBase32, FuzzRoundTripAndCanonicalForm) {
  // A fixed seed makes every run draw the same data, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (std::size_t len = 0; len <= 41; ++len) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    SCOPED_TRACE(len);
    const std::string text = base32Encode(data);
    // Unpadded length is ceil(8·len/5): len 1 gives (8+4)/5 = 2 and len 4 gives (32+4)/5 = 7,
    // matching "MY" and "MZXW6YQ" above.
    EXPECT_EQ(text.size(), (len * 8 + 4) / 5);
    auto back = base32Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
  // The alphabet plus characters that must be refused (lower case, 1, =, - and blank), so random
  // strings reach both the accept and the reject path.
  const std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567a1=- ";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // Lengths 0 to 16 cover every remainder modulo an 8-character group at least twice.
    std::string text(rng() % 17, ' ');
    for (auto& c : text) c = chars[rng() % chars.size()];
    auto decoded = base32Decode(text);
    if (!decoded) continue;
    ++accepted;
    // Any accepted text must re-encode to itself, which means the decoder accepts at most one
    // spelling per byte string.
    ASSERT_EQ(base32Encode(*decoded), text);
  }
  // Stops a decoder that rejects everything from passing the loop above without checking anything.
  EXPECT_GT(accepted, 0);
}

// RFC 6238 Appendix B, SHA-1 rows.
TEST(TotpCode, RFC6238Vectors) {
  const Bytes key = bytesOf("12345678901234567890");
  const struct {
    int64_t unix;
    const char* code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    // The counter is Unix time divided by the 30 s step, e.g. 59/30 = 1 and 1111111111/30 =
    // 37037037.
    EXPECT_EQ(totpCode(key, static_cast<uint64_t>(c.unix) / 30), c.code);
  }
}

TEST(TotpCode, KeysOfAnyLength) {
  // A key longer than the SHA-1 block is hashed first; the code must equal
  // the one made with that hash as key (RFC 2104).
  const Bytes longKey(100, 0xAB);
  // sha1sum of the 100 bytes.
  const Bytes hashedKey = {0xff, 0x04, 0x47, 0xb4, 0xb7, 0xac, 0xa4, 0xea, 0xe4, 0x38,
                           0x6a, 0xf8, 0x45, 0xc1, 0x64, 0xf1, 0xc4, 0xca, 0xeb, 0x88};
  const std::string code = totpCode(longKey, 1);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code, totpCode(hashedKey, 1));
  // The empty key is allowed and still gives a full six-character code.
  EXPECT_EQ(totpCode(Bytes{}, 1).size(), 6u);
}

// kSecret is the base32 spelling of key_ (the last RFC 4648 vector above), so totpMatch, which
// takes the text secret, and totpCode, which takes bytes, use the same key.
class TotpMatchTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const Bytes key_ = bytesOf("12345678901234567890");
  // 1111111111 is step 37037037 (code 050471), 1 s into the step.
  const Time now_ = Time::fromUnix(1111111111);
  static constexpr uint64_t kStep = 37037037;
};

TEST_F(TotpMatchTest, OneStepEitherSide) {
  const struct {
    int offset;
    bool matches;
  } cases[] = {{0, true}, {-1, true}, {1, true}, {-2, false}, {2, false}, {-10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // The offset goes through int64_t before the unsigned cast, so -1 wraps and the addition
    // yields kStep - 1.
    const uint64_t step = kStep + static_cast<uint64_t>(static_cast<int64_t>(c.offset));
    // On a match totpMatch returns the step the code belongs to, not the current step, which is
    // why it is compared with step.
    const auto got = totpMatch(kSecret, totpCode(key_, step), now_);
    if (c.matches) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, step);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// Blanks, hyphens and surrounding whitespace are dropped first, then exactly six ASCII digits must
// remain; "050471 0" therefore fails as seven digits.
TEST_F(TotpMatchTest, TypedCodeForms) {
  const struct {
    const char* typed;
    bool matches;
  } cases[] = {
      {"050471", true},
      {"050 471", true},
      {"050-471", true},
      {" 050471\n", true},
      {"0 5 0 4 7 1", true},
      {"05047", false},     // 5 digits
      {"0504710", false},   // 7 digits
      {"050471 0", false},  // 7 digits once blanks are gone
      {"50471", false},     // leading zero dropped
      {"", false},
      {"abcdef", false},
      {"050472", false},
      {"\xD9\xA0" "50471", false},  // ARABIC-INDIC DIGIT ZERO is no ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto got = totpMatch(kSecret, c.typed, now_);
    if (c.matches) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, kStep);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// The secret may be in any letter case, unlike base32Decode, but a secret that fails to decode in
// any other way rejects every code.
TEST_F(TotpMatchTest, SecretForms) {
  EXPECT_EQ(totpMatch("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "050471", now_), kStep);
  EXPECT_EQ(totpMatch("GEZDGNBVgy3tqojqGEZDGNBVGY3TQOJQ", "050471", now_), kStep);
  for (std::string_view bad : {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", "GEZDGNBV GY3TQOJQ",
                               "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ========", "GEZDGNBVG", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(totpMatch(bad, "050471", now_));
    // Not even the code an empty key would give.
    EXPECT_FALSE(totpMatch(bad, totpCode(Bytes{}, kStep), now_));
  }
}

// A code is accepted at its own step and one step either side, so code 3 matches from 60 s (step
// 2) through 149 s (step 4) and fails at 59 and 150.
TEST_F(TotpMatchTest, StepBoundariesAndEarlyClocks) {
  // Step 3 runs from 90 to 119 s.
  const std::string code3 = totpCode(key_, 3);
  const struct {
    int64_t unix;
    bool matches;
  } cases[] = {
      {59, false},   // step 1: two away
      {60, true},    // step 2: code 3 is the next one
      {90, true},    // first second of step 3
      {119, true},   // last second of step 3
      {149, true},   // step 4: code 3 is the previous one
      {150, false},  // step 5: two away
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    const auto got = totpMatch(kSecret, code3, Time::fromUnix(c.unix));
    if (c.matches) {
      EXPECT_EQ(got, 3u);
    } else {
      EXPECT_FALSE(got);
    }
  }

  // At step 0 there is no previous step to wrap around to.
  const std::string last = totpCode(key_, std::numeric_limits<uint64_t>::max());
  // These guards make the next check meaningful: the maximum-step code must not coincide with the
  // codes really in range at time 0.
  ASSERT_NE(last, totpCode(key_, 0));
  ASSERT_NE(last, totpCode(key_, 1));
  // At time 0 the step is 0, and stepping back must not wrap to the maximum step.
  EXPECT_FALSE(totpMatch(kSecret, last, Time::fromUnix(0)));
  EXPECT_EQ(totpMatch(kSecret, totpCode(key_, 1), Time::fromUnix(0)), 1u);

  // Before 1970 nothing matches, not even step 0's code.
  EXPECT_FALSE(totpMatch(kSecret, totpCode(key_, 0), Time::fromUnix(-1)));
  // A default-constructed Time must also match nothing, even step 0's code.
  EXPECT_FALSE(totpMatch(kSecret, totpCode(key_, 0), Time()));
}

// 32 base32 characters carry 32 × 5 = 160 bits, i.e. 20 bytes; 50 calls must all succeed and all
// differ.
TEST(TotpSecret, ThirtyTwoCharactersOfTwentyRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = newTOTPSecret();
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->size(), 32u) << *s;
    auto key = base32Decode(*s);
    ASSERT_TRUE(key) << *s;
    EXPECT_EQ(key->size(), 20u);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The secret is copied in as given, and the issuer appears both in the label and as a parameter,
// followed by the fixed algorithm, digit count and period.
TEST(TotpURI, ExactForm) {
  EXPECT_EQ(totpURI("S", "a.b@example.com"),
            "otpauth://totp/TARNQUILL:a.b@example.com?secret=S&issuer=TARNQUILL&algorithm=SHA1&"
            "digits=6&period=30");
}

// The user name is percent-encoded with upper-case hex except letters, digits, -._~, the
// sub-delimiters and : and @, so it stays one path segment; bytes of 0x80 and up are escaped one
// by one, and an empty user leaves only the issuer and colon.
TEST(TotpURI, LabelIsOnePathSegment) {
  const struct {
    const char* user;
    const char* label;
  } cases[] = {
      {"", "TARNQUILL:"},
      {"a b", "TARNQUILL:a%20b"},
      {"x/y?z#w%", "TARNQUILL:x%2Fy%3Fz%23w%25"},
      {"\xC3\xA9", "TARNQUILL:%C3%A9"},
      {"\x01\x7f", "TARNQUILL:%01%7F"},
      {"<>\"[]\\^`{|}", "TARNQUILL:%3C%3E%22%5B%5D%5C%5E%60%7B%7C%7D"},
      {"!$&'()*+,;=:@-._~", "TARNQUILL:!$&'()*+,;=:@-._~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(totpURI("GEZDGNBV", c.user),
              std::string("otpauth://totp/") + c.label +
                  "?secret=GEZDGNBV&issuer=TARNQUILL&algorithm=SHA1&digits=6&period=30");
  }
}

}  // namespace
}  // namespace tq
