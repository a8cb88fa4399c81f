#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/random.h"

namespace tq {
namespace {

bool isHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(NewID, VersionFourRFC4122TextAcrossManyDraws) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = newID();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-');
      } else {
        ASSERT_TRUE(isHexLower(id[k]));
      }
    }
    ASSERT_EQ(id[14], '4');
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // The two free variant bits are random, not fixed: all four digits show up.
  EXPECT_EQ(variants.size(), 4u);
}

TEST(RandomString, LengthAndURLSafeAlphabet) {
  const struct {
    std::size_t bytes;
    std::size_t chars;
  } cases[] = {{0, 0}, {1, 2}, {16, 22}, {24, 32}, {32, 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    for (int i = 0; i < 200; ++i) {
      const std::string s = randomString(c.bytes);
      ASSERT_EQ(s.size(), c.chars);
      for (char ch : s) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        ASSERT_TRUE(ok) << s;
      }
    }
  }
  EXPECT_NE(randomString(32), randomString(32));
}

TEST(RandomBelow, StaysInRangeAndReachesEveryValue) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(randomBelow(1), 0u);

  std::set<uint64_t> hit;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = randomBelow(7);
    ASSERT_LT(v, 7u);
    hit.insert(v);
  }
  EXPECT_EQ(hit.size(), 7u);

  // Just above 2^63 almost half of all 64-bit draws must be redrawn; a
  // plain modulo would still be in range, so this checks the loop ends
  // and never returns bound itself.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  for (int i = 0; i < 200; ++i) ASSERT_LT(randomBelow(big), big);
  const uint64_t max = ~uint64_t{0};
  for (int i = 0; i < 200; ++i) ASSERT_LT(randomBelow(max), max);
}

TEST(RandomBytes, FillsLargeBuffers) {
  std::vector<uint8_t> a(4096), b(4096);
  randomBytes(a.data(), a.size());
  randomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  // The last bytes are written too, not only a first chunk.
  EXPECT_NE(std::vector<uint8_t>(a.end() - 32, a.end()), std::vector<uint8_t>(32, 0));
}

}  // namespace
}  // namespace tq
