#include "auth/recovery.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tq {
namespace {

bool inAlphabet(char c) { return kRecoveryAlphabet.find(c) != std::string_view::npos; }

TEST(RecoveryCodes, TenCodesOfTheRightShapeWithTheirDigests) {
  auto rc = newRecoveryCodes();
  ASSERT_TRUE(rc) << rc.error().message();
  ASSERT_EQ(rc->codes.size(), kRecoveryCodeCount);
  ASSERT_EQ(rc->digests.size(), kRecoveryCodeCount);
  for (std::size_t i = 0; i < rc->codes.size(); ++i) {
    const std::string& code = rc->codes[i];
    SCOPED_TRACE(code);
    ASSERT_EQ(code.size(), 9u);
    for (std::size_t k = 0; k < code.size(); ++k) {
      if (k == 4) {
        EXPECT_EQ(code[k], '-');
      } else {
        EXPECT_TRUE(inAlphabet(code[k]));
      }
    }
    EXPECT_EQ(rc->digests[i], hashRecovery(code));
  }
  EXPECT_EQ(std::set<std::string>(rc->codes.begin(), rc->codes.end()).size(), kRecoveryCodeCount);
}

// Every symbol of the alphabet turns up, and nothing else: a mapping that
// skipped symbols (or reached past the alphabet) would show here. With 1600
// symbols drawn, the chance that a fair source misses one is about e^-50.
TEST(RecoveryCodes, UseTheWholeAlphabet) {
  std::set<char> seen;
  std::set<std::string> codes;
  for (int i = 0; i < 20; ++i) {
    auto rc = newRecoveryCodes();
    ASSERT_TRUE(rc);
    for (const auto& code : rc->codes) {
      codes.insert(code);
      for (char c : code) {
        if (c != '-') seen.insert(c);
      }
    }
  }
  EXPECT_EQ(codes.size(), 20 * kRecoveryCodeCount);
  EXPECT_EQ(seen, std::set<char>(kRecoveryAlphabet.begin(), kRecoveryAlphabet.end()));
}

TEST(RecoveryHash, KnownDigest) {
  // printf ABCD2345 | sha256sum
  EXPECT_EQ(hashRecovery("ABCD-2345"),
            "a00d76646eba91b057841554d5c8334f498dc592ed744bce404f21fe271cd36e");
}

TEST(RecoveryHash, IgnoresCaseHyphensAndBlanks) {
  const std::string want = hashRecovery("ABCD-2345");
  for (std::string_view typed : {"ABCD2345", "abcd-2345", "abcd2345", "ABCD 2345", "aBcD 2345",
                                 " AB-CD 23-45 ", "-ABCD--2345-"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(hashRecovery(typed), want);
  }
  // Other separators are part of the code, and so is every symbol.
  for (std::string_view other :
       {"ABCD_2345", "ABCD\t2345", "ABCD-2346", "ABCD-234", "ABCD-23455"}) {
    SCOPED_TRACE(other);
    EXPECT_NE(hashRecovery(other), want);
  }
}

}  // namespace
}  // namespace tq
