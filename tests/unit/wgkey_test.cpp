/*
 * Tests the key helpers: publicKey against a fixed test vector and against the wg pubkey command,
 * generatePrivateKey for clamping and variety, and WgKey::parse for its strict 44-character base64
 * form. wgPubkey and haveWg run the external tool through a shell, and the comparison test is
 * skipped when the tool is absent.
 */
#include "util/wgkey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "util/codec.h"
#include "util/random.h"

namespace tq {
namespace {

// `wg pubkey` from wireguard-tools is the reference the kernel agrees with.
std::optional<std::string> wgPubkey(const std::string& privateKey) {
  // The key goes inside single quotes; the base64 alphabet has no quote character, so the shell
  // passes it through unchanged.
  const std::string cmd = "echo '" + privateKey + "' | wg pubkey 2>/dev/null";
  // With pclose as the deleter, the pipe is closed on any early return.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), &pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[128];
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  // release() hands the pipe to this explicit pclose so the deleter does not close it twice. A
  // nonzero exit status means no answer.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool haveWg() { return std::system("command -v wg >/dev/null 2>&1") == 0; }

// Reads two hex digits per byte for 32 bytes, so callers must pass at least 64 digits or substr
// and stoi throw.
WgKey keyFromHex(std::string_view hex) {
  WgKey k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.bytes[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return k;
}

TEST(WgKey, PublicKeyMatchesRFC7748) {
  // Alice's key pair from RFC 7748 section 6.1.
  const WgKey priv = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = publicKey(priv);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(hexEncode(pub->bytes),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(WgKey, PublicKeyMatchesWgPubkey) {
  if (!haveWg()) GTEST_SKIP() << "wg (wireguard-tools) is not installed";
  std::vector<WgKey> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(generatePrivateKey());
  // Unclamped input: the low three bits and the top bit set, bit 254 clear.
  WgKey unclamped;
  randomBytes(unclamped.bytes.data(), unclamped.bytes.size());
  unclamped.bytes[0] |= 7;
  // Sets bit 255 and clears bit 254, the reverse of a clamped key, so publicKey must agree with wg
  // on input generatePrivateKey never produces.
  unclamped.bytes[31] = static_cast<uint8_t>((unclamped.bytes[31] | 0x80) & ~0x40);
  keys.push_back(unclamped);
  WgKey ones;
  ones.bytes.fill(0xFF);
  keys.push_back(ones);

  for (const auto& k : keys) {
    const std::string priv = k.base64();
    SCOPED_TRACE(priv);
    auto want = wgPubkey(priv);
    ASSERT_TRUE(want) << "wg pubkey failed";
    auto got = publicKey(k);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->base64(), *want);
  }
}

TEST(WgKey, GeneratedPrivateKeysAreClamped) {
  bool sawBit0 = false;
  for (int i = 0; i < 200; ++i) {
    const WgKey k = generatePrivateKey();
    // Clamped form: low three bits of byte 0 clear, bit 255 clear, bit 254 set.
    ASSERT_EQ(k.bytes[0] & 7, 0);
    ASSERT_EQ(k.bytes[31] & 0x80, 0);
    ASSERT_EQ(k.bytes[31] & 0x40, 0x40);
    // Bit 3 of byte 0 stays random; seeing it set at least once in 200 keys shows the whole byte
    // was not zeroed.
    sawBit0 = sawBit0 || (k.bytes[0] & 8) != 0;
  }
  EXPECT_TRUE(sawBit0);  // clamping clears three bits, not the whole byte
  // Two calls giving different keys is a basic check that each key is freshly random.
  EXPECT_NE(generatePrivateKey(), generatePrivateKey());
  EXPECT_NE(generatePresharedKey(), generatePresharedKey());
}

TEST(WgKey, ParseAcceptsOnlyFortyFourCharacterKeys) {
  const WgKey k = generatePresharedKey();
  const std::string text = k.base64();
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(WgKey::parse(text), k);
  // A fixed string must parse and encode back to the identical text.
  const std::string fixed = "YAnz8TjGJfOU8aSkwIUAyKsA5aygZOe5YzFbjIV1Ajk=";
  auto parsed = WgKey::parse(fixed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->base64(), fixed);

  struct Case {
    const char* name;
    std::string text;
  };
  // Each case must be refused: wrong length, whitespace, nonzero padding bits in the last
  // character, the URL-safe alphabet, and hex.
  const Case rejected[] = {
      {"empty", ""},
      {"no padding", text.substr(0, 43)},
      {"trailing newline", text + "\n"},
      {"leading space", " " + text.substr(0, 43)},
      {"31 bytes", base64Encode(Bytes(31, 1))},
      {"33 bytes", base64Encode(Bytes(33, 1))},
      {"non-canonical last character", "YAnz8TjGJfOU8aSkwIUAyKsA5aygZOe5YzFbjIV1Ajl="},
      {"URL-safe alphabet", "YAnz8TjGJfOU8aSkwIUAyKsA5aygZOe5YzFbjIV1Aj-="},
      {"hex", std::string(64, 'a')},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WgKey::parse(c.text));
  }
}

}  // namespace
}  // namespace tq
