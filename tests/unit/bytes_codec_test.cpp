/*
 * Exercises the shared byte helpers: three base64 forms (padded standard, unpadded standard,
 * unpadded URL-safe), lower-case hex, SHA-256 digests and a length-aware equality check. Each test
 * feeds fixed or random bytes through an encoder and decoder and compares the result with known
 * text, so a change to alphabets, padding or decoding strictness fails here. The decoders must
 * return something that tests false on rejection, and the reject tables depend on that.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/codec.h"
#include "util/random.h"

namespace tq {
namespace {

// Copies the characters of a view into a byte vector so text rows can be compared with decoder
// output; an empty view gives an empty vector.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10, in the three spellings the program uses.
struct Vector {
  std::string_view plain;
  std::string_view padded;
  std::string_view raw;
};
// Rows cover input lengths 0 to 6, so each remainder of length mod 3 (0, 1, 2) appears at least
// twice; the raw form is the padded form without its trailing '=' signs.
constexpr Vector kRFC4648[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, RFC4648Vectors) {
  for (const auto& v : kRFC4648) {
    SCOPED_TRACE(std::string(v.plain));
    const Bytes plain = bytesOf(v.plain);
    EXPECT_EQ(base64Encode(plain), v.padded);
    EXPECT_EQ(base64Decode(v.padded), plain);
    EXPECT_EQ(base64RawEncode(plain), v.raw);
    EXPECT_EQ(base64RawDecode(v.raw), plain);
    // These letters are the same in both alphabets.
    EXPECT_EQ(base64URLEncode(plain), v.raw);
    EXPECT_EQ(base64URLDecode(v.raw), plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // Four bytes leave one byte over after a whole three-byte group, so the padded form ends in two
  // '=' and both raw forms are six characters long.
  const Bytes b = {0xFB, 0xEF, 0xFF, 0xFE};
  EXPECT_EQ(base64Encode(b), "++///g==");
  EXPECT_EQ(base64RawEncode(b), "++///g");
  EXPECT_EQ(base64URLEncode(b), "--___g");
  EXPECT_EQ(base64URLDecode("--___g"), b);
  EXPECT_EQ(base64RawDecode("++///g"), b);
  // Each decoder must refuse the other alphabet's two distinct characters rather than accept both.
  EXPECT_FALSE(base64URLDecode("++///g"));
  EXPECT_FALSE(base64RawDecode("--___g"));
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // Lengths 0 to 66 pass through every remainder mod 3 many times, and random content varies the
  // bit patterns between runs.
  for (std::size_t n = 0; n <= 66; ++n) {
    SCOPED_TRACE(n);
    Bytes b(n);
    randomBytes(b.data(), n);
    if (n > 0) b[0] = static_cast<uint8_t>(n * 3);  // vary the bytes deterministically too
    EXPECT_EQ(base64Decode(base64Encode(b)), b);
    EXPECT_EQ(base64RawDecode(base64RawEncode(b)), b);
    EXPECT_EQ(base64URLDecode(base64URLEncode(b)), b);
    // Padded length rounds up to whole four-character groups; n=4 gives (4+2)/3*4 = 8 and n=0
    // gives 0.
    EXPECT_EQ(base64Encode(b).size(), (n + 2) / 3 * 4);
    // Raw length is the bit count divided by six, rounded up; n=4 gives (32+5)/6 = 6 and n=1 gives
    // 13/6 = 2.
    EXPECT_EQ(base64RawEncode(b).size(), (n * 8 + 5) / 6);
  }
  // Holds each byte value 0 to 255 once, so every 8-bit pattern crosses the padded encoder and
  // decoder.
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

// Decoders must reject input rather than repair it: wrong or misplaced padding, white space,
// foreign-alphabet characters, non-ASCII or NUL bytes, and leftover bits that an encoder would
// leave zero all count as failures.
TEST(Base64, StrictDecodeRejects) {
  struct Case {
    const char* name;
    std::string_view text;
  };
  // The non-canonical rows have valid characters and a valid length, so they fail only if the
  // decoder checks the unused low bits of the last character instead of dropping them.
  const Case padded[] = {
      {"missing padding", "Zg"},
      {"short padding", "Zg="},
      {"too much padding", "Zg==="},
      {"three pad characters", "Z==="},
      {"only padding", "===="},
      {"padding in the middle", "Zg==Zm9v"},
      {"padding inside a group", "Z=g="},
      {"length not a multiple of 4", "Zm9vY"},
      {"single character", "Z"},
      {"trailing newline", "Zm9v\n"},
      {"inner space", "Zm9v Zm9v"},
      {"leading space", " Zm9v"},
      {"URL-safe character", "Zm9-"},
      {"URL-safe underscore", "Zm9_"},
      {"non-ASCII byte", "Zm9\xC3"},
      {"NUL byte", std::string_view("Zm9\0", 4)},
      {"non-canonical bits before ==", "Zh=="},
      {"non-canonical bits before =", "Zm9="},
  };
  for (const auto& c : padded) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base64Decode(c.text));
  }
  // A raw length of the form 4k+1 can never come from whole bytes, because one character carries
  // only six bits; that is why the dangling and single-character rows must fail.
  const Case raw[] = {
      {"padding", "Zg=="},
      {"one padding character", "Zm8="},
      {"dangling single character", "Zm9vY"},
      {"single character", "Z"},
      {"non-canonical bits, two characters", "Zh"},
      {"non-canonical bits, three characters", "Zm9"},
      {"white space", "Zm 9v"},
      {"URL-safe character", "Zm9-"},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base64RawDecode(c.text));
  }
  const Case url[] = {
      {"padding", "Zg=="},
      {"standard plus", "Zm9+"},
      {"standard slash", "Zm9/"},
      {"non-canonical bits", "Zh"},
      {"dangling single character", "Zm9vY"},
  };
  for (const auto& c : url) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base64URLDecode(c.text));
  }
}

// Each byte must be exactly two digits with its leading zero kept, and letters come out lower-case
// whatever case the literal is written in.
TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hexEncode(Bytes{}), "");
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x0F, 0xA0, 0xFF, 0x7b}), "000fa0ff7b");
}

// Both overloads, text and byte span, are checked against the same digest; the last row is a
// million-byte input that spans many 64-byte blocks.
TEST(SHA256, KnownDigests) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters go into the trace, so the million-character row does not flood
    // the failure output.
    SCOPED_TRACE(c.input.substr(0, 60));
    EXPECT_EQ(hexEncode(sha256(c.input)), c.hex);
    EXPECT_EQ(hexEncode(sha256(std::span<const uint8_t>(bytesOf(c.input)))), c.hex);
  }
}

// Length counts: a shared prefix with a shorter or longer operand is unequal, and a span of the
// first three bytes makes the pair equal again.
TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constantTimeEqual(std::string_view(""), std::string_view("")));
  EXPECT_TRUE(constantTimeEqual(std::string_view("secret"), std::string_view("secret")));
  EXPECT_FALSE(constantTimeEqual(std::string_view("secret"), std::string_view("secreT")));
  EXPECT_FALSE(constantTimeEqual(std::string_view("Secret"), std::string_view("secret")));
  EXPECT_FALSE(constantTimeEqual(std::string_view("secret"), std::string_view("secret2")));
  EXPECT_FALSE(constantTimeEqual(std::string_view("secret"), std::string_view("")));
  const Bytes a = {1, 2, 3};
  const Bytes b = {1, 2, 3, 0};
  EXPECT_FALSE(constantTimeEqual(a, b));
  EXPECT_TRUE(constantTimeEqual(a, std::span<const uint8_t>(b).first(3)));
}

}  // namespace
}  // namespace tq
