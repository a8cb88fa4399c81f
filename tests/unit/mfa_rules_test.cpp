/*
 * Tests two MFA rules. addFirstCodes gives recovery codes to a user who has none and stores only
 * their hashRecovery digests. lastMethodCheck decides, under the sign-in policy, whether the
 * user's remaining methods may be left as they are. Both functions change the User in place, so
 * each case inspects the mfa record afterwards.
 */
#include "auth/mfa_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/recovery.h"
#include "util/codec.h"

namespace tq {
namespace {

TEST(AddFirstCodes, AUserWithoutCodesGetsTenAndOnlyTheirDigestsAreStored) {
  // The test runs once with no mfa record and once with a record holding only an authenticator
  // secret. Both runs must end with a record whose recoveryCodes hold the digests in the same
  // order as the returned codes.
  for (bool hasRecord : {false, true}) {
    SCOPED_TRACE(hasRecord ? "empty mfa record" : "no mfa record");
    User user;
    if (hasRecord) {
      user.mfa.emplace();
      user.mfa->totpSecret = "JBFHX9CSUMMI2IFV";
    }
    Result<std::optional<std::vector<std::string>>> codes = addFirstCodes(user);
    ASSERT_TRUE(codes) << codes.error().message();
    ASSERT_TRUE(codes->has_value());
    ASSERT_EQ((*codes)->size(), kRecoveryCodeCount);
    ASSERT_TRUE(user.mfa.has_value());
    std::vector<std::string> digests;
    for (const std::string& c : **codes) digests.push_back(hashRecovery(c));
    EXPECT_EQ(user.mfa->recoveryCodes, digests);
    if (hasRecord) {
      EXPECT_EQ(user.mfa->totpSecret, "JBFHX9CSUMMI2IFV") << "the rest of the record stays";
    }
  }
}

TEST(AddFirstCodes, CodesAlreadyWrittenDownStay) {
  User user;
  user.mfa.emplace();
  user.mfa->recoveryCodes = {hashRecovery("AAAA-BBBB")};
  // When codes already exist, the call returns an empty optional and leaves every field unchanged,
  // which is checked through whole-User equality.
  const User before = user;
  Result<std::optional<std::vector<std::string>>> codes = addFirstCodes(user);
  ASSERT_TRUE(codes) << codes.error().message();
  EXPECT_FALSE(codes->has_value());
  EXPECT_EQ(user, before);
}

TEST(LastMethodCheck, RequiredPolicyAndRemainingMethods) {
  MFAKey key;
  key.id = "k1";
  key.name = "YubiKey";
  key.passkey = true;
  // app and key describe what remains after a removal. Under an optional policy, having nothing
  // left is allowed and clears the recovery codes. Under a required policy it fails with a user
  // error and keeps the codes. Whenever a method remains, the codes stay, and the handle is
  // untouched in every case.
  const struct {
    const char* name;
    bool required;
    bool app;  // the method left after the removal
    bool key;
    bool wantOK;
    bool wantCodesKept;
  } cases[] = {
      {"optional, app left", false, true, false, true, true},
      {"optional, key left", false, false, true, true, true},
      {"optional, nothing left", false, false, false, true, false},
      {"required, app left", true, true, false, true, true},
      {"required, key left", true, false, true, true, true},
      {"required, nothing left", true, false, false, false, true},
  };
  const std::vector<std::string> codes = {hashRecovery("AAAA-BBBB"), hashRecovery("CCCC-DDDD")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.signin.requireMfa = c.required;
    User user;
    user.mfa.emplace();
    if (c.app) user.mfa->totpSecret = "JBFHX9CSUMMI2IFV";
    if (c.key) user.mfa->keys = {key};
    user.mfa->recoveryCodes = codes;
    user.mfa->handle = {1, 2, 3};
    Status st = lastMethodCheck(cfg, user);
    EXPECT_EQ(static_cast<bool>(st), c.wantOK);
    if (!st) {
      EXPECT_TRUE(st.error().isUser());
      EXPECT_EQ(st.error().message(), kMFARequiredKeepOne);
    }
    ASSERT_TRUE(user.mfa.has_value());
    EXPECT_EQ(user.mfa->recoveryCodes, c.wantCodesKept ? codes : std::vector<std::string>{});
    EXPECT_EQ(user.mfa->handle, (Bytes{1, 2, 3}));
  }

  // A user without any record passes an optional policy untouched.
  Config cfg;
  User bare;
  EXPECT_TRUE(lastMethodCheck(cfg, bare));
  EXPECT_FALSE(bare.mfa.has_value());
}

}  // namespace
}  // namespace tq
