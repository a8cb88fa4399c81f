// The account endpoints behind a signed-in browser: the second sign-in step,
// the user's own authenticator app and recovery codes, and the
// administration of users and API tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "api/middleware.h"
#include "auth/mfa_rules.h"
#include "auth/recovery.h"
#include "auth/secrets.h"
#include "auth/totp.h"
#include "support/app_fixture.h"
#include "util/json.h"

namespace tq {
namespace {

using namespace ::tq::testing;  // the AppTest fixture and its helpers

// The base32 secret the fixture stores as bob's authenticator app. code() and wrongCode() derive
// six-digit codes from it, and other tests reuse it as an arbitrary app secret when they give the
// admin an app.
constexpr const char* kBobSecret = "JBFHX9CSUMMI2IFV";  // bob's authenticator app in the fixture
// Each expected body is compared byte for byte, so the trailing newline the handlers write after
// the JSON is part of it.
constexpr const char* kWrongCodeBody = R"({"error":"wrong code"})" "\n";
constexpr const char* kExpiredBody = R"({"error":"the sign-in expired; enter your password again"})" "\n";
constexpr const char* kLockedBody = R"({"error":"too many failed attempts, try again later"})" "\n";

// Builds the exact error body a handler sends: compact JSON with the single key "error", then a
// newline. Tests compare whole bodies against it, so any change to the message text must change
// here too.
std::string errorBody(std::string_view text) { return compactJSON(json::object{{"error", text}}) + "\n"; }

// Adds helpers to AppTest for the second sign-in step. Codes are computed from the fixture's clock
// now_, tickets come from the password step, and update() edits the stored config directly, so a
// test can set up any combination of factors before calling an endpoint.
class AdminTest : public AppTest {
 protected:
  // The code of secret for the step of the fixture's clock moved by offset steps.
  std::string code(std::string_view secret, int offset = 0) const {
    // base32Decode gives no value for text it can't decode; the expectation reports that, and an
    // empty key still lets the helper return some string so the test goes on to a clear failure.
    std::optional<Bytes> key = base32Decode(secret);
    EXPECT_TRUE(key.has_value()) << secret;
    // Steps are 30 seconds long and integer division truncates, so every moment within one window
    // gives the same step. For example, 95 seconds gives step 3, and offset -1 gives step 2.
    const int64_t step = now_.unixSeconds() / 30 + offset;
    // The signed step is cast for totpCode; with the fixture's clock and the small offsets used
    // here it is never negative.
    return totpCode(key ? *key : Bytes{}, static_cast<uint64_t>(step));
  }

  // Six digits that are no code of secret within the accepted window.
  std::string wrongCode(std::string_view secret) const {
    // Tries 000000, 111111, … 999999. The three codes of the accepted window can match at most
    // three of these ten distinct candidates, so a non-matching one turns up by the fourth try at
    // the latest.
    for (int d = 0; d <= 9; ++d) {
      const std::string candidate(6, static_cast<char>('0' + d));
      if (candidate != code(secret, -1) && candidate != code(secret, 0) && candidate != code(secret, 1)) {
        return candidate;
      }
    }
    // Reached only if every candidate matched. It marks the test failed, and the empty string then
    // makes the calling request fail as well.
    ADD_FAILURE() << "no wrong code found";
    return "";
  }

  // The ticket a correct password of a user with a second factor gives.
  std::string ticketFor(std::string_view username, std::string_view password) {
    // A correct password for a user with a second factor answers 200 with a "ticket" instead of a
    // session; the ticket is what the second step must present.
    http::Response resp = login(username, password);
    EXPECT_EQ(resp.status, 200) << resp.body;
    const json::value body = parseBody(resp);
    // A body that is not an object, or a ticket that is not a string, gives a null pointer, which
    // the next expectation reports together with the body.
    const json::string* ticket = body.is_object() ? body.at("ticket").if_string() : nullptr;
    EXPECT_NE(ticket, nullptr) << resp.body;
    // An empty ticket on failure lets the calling test continue and fail at its own assertions
    // rather than crash here.
    return ticket != nullptr ? std::string(*ticket) : "";
  }

  // Serializes the body with compactJSON and sends it through the fixture's call(), so every JSON
  // request in these tests goes out in the same compact form.
  http::Response post(std::string target, const Headers& headers, const json::object& body) {
    return call("POST", std::move(target), headers, compactJSON(body));
  }

  // The kind picks the endpoint under /api/v1/auth/login/, which is "totp" or "recovery" in these
  // tests. Headers let a test add X-Forwarded-For to pose as a client behind a proxy.
  http::Response secondStep(std::string_view kind, std::string_view ticket, std::string_view code,
                            const Headers& headers = {}) {
    return post(fmt::format("/api/v1/auth/login/{}", kind), headers, json::object{{"ticket", ticket}, {"code", code}});
  }

  // signIn's result is sent as the Cookie header, so later calls act as that signed-in browser.
  Headers sessionOf(std::string_view username, std::string_view password) {
    return {{"Cookie", signIn(username, password)}};
  }

  // Every record with the message, oldest first.
  std::vector<json::object> recordsOf(std::string_view msg) const {
    std::vector<json::object> out;
    for (const json::object& r : records()) {
      if (r.at("msg").as_string() == msg) out.push_back(r);
    }
    return out;
  }

  // Gives user id fresh recovery codes and returns them as shown to people.
  std::vector<std::string> giveRecoveryCodes(std::string_view id) {
    // newRecoveryCodes yields both the codes as shown to people and their digests; only the
    // digests go into the config, and the shown codes are returned to the test.
    Result<recoveryCodes> made = newRecoveryCodes();
    EXPECT_TRUE(made);
    if (!made) return {};
    // Writes the digests through update() so the app under test sees them exactly as if they were
    // stored by an endpoint.
    update([&](Config& c) {
      for (User& u : c.users) {
        if (u.id != id) continue;
        // A user without an MFA record gets an empty one first so the digests have a place to go.
        // A user who already has one keeps their app, keys and handle, and only the codes are
        // replaced.
        if (!u.mfa) u.mfa.emplace();
        u.mfa->recoveryCodes = made->digests;
      }
      return Status{};
    });
    return made->codes;
  }

  // Sets the sign-in policy that asks every user for a second factor; the gate test and the
  // app-removal cases depend on it.
  void setRequireMfa(bool on) {
    update([on](Config& c) {
      c.signin.requireMfa = on;
      return Status{};
    });
  }
};

// Builds a passkey with a fixed id, name, creation time and credential id, so JSON views of it can
// be compared against literal text. Tests copy it and change the id, the name or lastUsed to get a
// second key.
MFAKey passkey() {
  MFAKey key;
  key.id = fakeID(20);
  key.name = "YubiKey";
  key.passkey = true;
  key.created = Time::fromUnix(1700000000);
  key.credential.id = {9, 8, 7};
  return key;
}

// ---- The second sign-in step ----------------------------------------------------

TEST_F(AdminTest, AuthenticatorCodeSignsInOnce) {
  // The full two-step path: the password gives a ticket, the current code turns it into a session
  // cookie, and that cookie then works on /auth/me.
  const std::string ticket = ticketFor("bob", kBobPassword);
  const std::string right = code(kBobSecret);
  http::Response resp = secondStep("totp", ticket, right);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"ok\":true}\n");
  // The session cookie must carry its fixed name; cookieOf returns the Set-Cookie value that the
  // next request sends back.
  const std::string cookie = cookieOf(resp);
  ASSERT_TRUE(cookie.starts_with("TARNQUILL_session=")) << cookie;
  http::Response me = call("GET", "/api/v1/auth/me", {{"Cookie", cookie}});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(parseBody(me).at("username"), "bob");

  // Exactly one audit record for the login, naming the actor, the client address the fixture uses
  // and the method of the second step.
  const std::vector<json::object> logins = recordsOf("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].at("audit"), true);
  EXPECT_EQ(logins[0].at("actor"), "bob");
  EXPECT_EQ(logins[0].at("remote"), kClient);
  EXPECT_EQ(logins[0].at("method"), "totp");

  // The ticket is spent, and the code is not taken a second time, nor the
  // code of the step before it.
  EXPECT_EQ(secondStep("totp", ticket, right).body, kExpiredBody);
  // Both replays use fresh tickets, so only the code is on trial. Once a step's code has been
  // accepted for bob, that step and any earlier one are refused, which gives the same wrong-code
  // answer and no cookie.
  const struct {
    const char* name;
    std::string code;
  } replays[] = {{"same code", right}, {"previous step", code(kBobSecret, -1)}};
  for (const auto& r : replays) {
    SCOPED_TRACE(r.name);
    http::Response again = secondStep("totp", ticketFor("bob", kBobPassword), r.code);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, kWrongCodeBody);
    EXPECT_FALSE(again.headers.has("Set-Cookie"));
  }
  // The refused replays add no login record; they are logged as failures with a reason instead.
  EXPECT_EQ(recordsOf("login").size(), 1u);
  std::optional<json::object> failed = record("login failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->at("reason"), "wrong authenticator code");
}

// One step of drift either way is accepted, two are not; a code older than
// one accepted is refused even inside the window.
TEST_F(AdminTest, AuthenticatorCodeWindow) {
  // The order of cases matters. Steps -2 and +2 fall outside the window, -1 is accepted, then +1
  // is accepted as newer, and finally 0 is refused because it is older than the accepted step +1.
  // If -1 came after +1 it would be refused as well.
  const struct {
    int offset;
    bool accepted;
  } cases[] = {{-2, false}, {2, false}, {-1, true}, {1, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("step {:+}", c.offset));
    // Each case takes a new ticket, so a refusal never uses up the ticket of the next case. The
    // two refusals stay below the client's failure limit.
    http::Response resp = secondStep("totp", ticketFor("bob", kBobPassword), code(kBobSecret, c.offset));
    EXPECT_EQ(resp.status, c.accepted ? 200 : 401) << resp.body;
    EXPECT_EQ(resp.headers.has("Set-Cookie"), c.accepted);
  }
}

TEST_F(AdminTest, FiveWrongCodesEndTheTicketAndLockTheClient) {
  const std::string ticket = ticketFor("bob", kBobPassword);
  const std::string wrong = wrongCode(kBobSecret);
  // Every wrong answer goes to the same ticket from the same client. kTicketMaxFails is both the
  // ticket's limit and enough failures to lock the client.
  for (int i = 1; i <= kTicketMaxFails; ++i) {
    SCOPED_TRACE(fmt::format("attempt {}", i));
    http::Response resp = secondStep("totp", ticket, wrong);
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.body, kWrongCodeBody);
  }
  // ticketUserID returns an empty user id when the ticket no longer exists.
  EXPECT_EQ(auth_->ticketUserID(ticket).first, "") << "the fifth wrong code removes the ticket";

  // Locked: the right code is not even looked at, and the password step is
  // closed to this client too.
  http::Response locked = secondStep("totp", ticket, code(kBobSecret));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, kLockedBody);
  EXPECT_EQ(login("admin", kAdminPassword).status, 429);
  // No attempt in this test created a session.
  EXPECT_EQ(auth_->sessionCountForTest(), 0u);
}

// Behind a proxy on this machine every attempt counts for the address the
// proxy names: five addresses with one failure each lock nobody, but the
// ticket still allows only five wrong answers.
TEST_F(AdminTest, WrongCodesFromManyClientsEndTheTicketButLockNobody) {
  const std::string ticket = ticketFor("bob", kBobPassword);
  remoteAddr_ = "127.0.0.1";
  const auto from = [](int i) { return Headers{{"X-Forwarded-For", fmt::format("198.51.100.{}", i)}}; };
  const std::string wrong = wrongCode(kBobSecret);
  for (int i = 1; i <= kTicketMaxFails; ++i) {
    SCOPED_TRACE(fmt::format("client {}", i));
    http::Response resp = secondStep("totp", ticket, wrong, from(i));
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.body, kWrongCodeBody);
  }
  // A sixth client with the right code still finds the ticket gone: the ticket's own limit ended
  // it regardless of which addresses failed.
  http::Response late = secondStep("totp", ticket, code(kBobSecret), from(6));
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.body, kExpiredBody);

  for (int i = 1; i <= kTicketMaxFails; ++i) {
    const std::string client = fmt::format("198.51.100.{}", i);
    SCOPED_TRACE(client);
    // Each address holds one failure and a zero lock time, meaning it is not locked.
    std::optional<failState> st = auth_->failStateForTest(client);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->count, 1);
    EXPECT_TRUE(st->until.isZero());
  }
  // Failures are charged to the forwarded address, never to the loopback peer.
  EXPECT_FALSE(auth_->failStateForTest("127.0.0.1").has_value()) << "the proxy itself is never counted";
  // Client 1, with one failure on record, signs in normally with a new ticket. Step 0 is still
  // usable because this test never had a code accepted.
  http::Response again = secondStep("totp", ticketFor("bob", kBobPassword), code(kBobSecret), from(1));
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(AdminTest, TicketLivesFiveMinutes) {
  // Boundary cases on a five-minute lifetime: exactly five minutes still works and one second more
  // does not. The clock is not reset between cases, but code() reads the moved clock, so each case
  // still sends a current code.
  const struct {
    const char* name;
    std::chrono::seconds wait;
    int wantStatus;
  } cases[] = {
      {"a second too late", std::chrono::minutes(5) + std::chrono::seconds(1), 401},
      {"on the last second", std::chrono::minutes(5), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ticket = ticketFor("bob", kBobPassword);
    now_ = addDuration(now_, c.wait);
    http::Response resp = secondStep("totp", ticket, code(kBobSecret));
    EXPECT_EQ(resp.status, c.wantStatus) << resp.body;
    if (c.wantStatus == 401) {
      EXPECT_EQ(resp.body, kExpiredBody);
      // An expired ticket is deleted when it is presented, not merely refused.
      EXPECT_EQ(auth_->ticketUserID(ticket).first, "") << "an expired ticket is removed";
    }
  }
}

TEST_F(AdminTest, RecoveryCodeSignsInOnce) {
  // fakeID(2) is bob; the loop below turns the shown code into lower case with the dash dropped,
  // to show that typed variants are normalized before lookup.
  const std::vector<std::string> codes = giveRecoveryCodes(fakeID(2));
  ASSERT_EQ(codes.size(), kRecoveryCodeCount);
  // "ABCD-EFGH" typed as "abcdefgh".
  std::string typed;
  // codes[3] is an arbitrary pick. Any code would do, and only that one digest must disappear.
  for (char ch : codes[3]) {
    if (ch != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }

  http::Response resp = secondStep("recovery", ticketFor("bob", kBobPassword), typed);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {{"Cookie", cookieOf(resp)}}).status, 200);

  // One digest is removed and the rest stay. The audit below reports 9 left, which matches
  // kRecoveryCodeCount minus one.
  const std::vector<std::string> left = user(fakeID(2)).mfa->recoveryCodes;
  EXPECT_EQ(left.size(), kRecoveryCodeCount - 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), hashRecovery(codes[3])), 0);

  // The audit records come in order: the code's use is logged before the login it enables.
  std::vector<std::string> msgs;
  for (const json::object& r : records()) {
    if (r.contains("audit")) msgs.emplace_back(r.at("msg").as_string());
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"recovery code used", "login"}));
  std::optional<json::object> used = record("recovery code used");
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->at("actor"), "bob");
  EXPECT_EQ(used->at("left"), 9);
  EXPECT_EQ(record("login")->at("method"), "recovery code");

  // Neither the typed form nor the displayed form works a second time, since both map to the
  // digest that was removed. The refusals leave the remaining codes untouched.
  for (const std::string& again : {typed, codes[3]}) {
    SCOPED_TRACE(again);
    http::Response refused = secondStep("recovery", ticketFor("bob", kBobPassword), again);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, errorBody("wrong or used recovery code"));
  }
  EXPECT_EQ(user(fakeID(2)).mfa->recoveryCodes.size(), kRecoveryCodeCount - 1);
}

// ---- The user's own authenticator app and recovery codes -----------------------

TEST_F(AdminTest, SetupOffersASecretAndKeepsItPending) {
  // Setup only offers a secret. The response carries the secret, an otpauth URI naming the user
  // and a PNG QR code as a data URI.
  const Headers session = sessionOf("admin", kAdminPassword);
  http::Response resp = call("POST", "/api/v1/auth/mfa/totp/setup", session);
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::value body = parseBody(resp);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"qr", "secret", "uri"}));
  const std::string secret(body.at("secret").as_string());
  // 32 base32 characters carry 20 bytes, at 32 × 5 / 8.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_TRUE(base32Decode(secret).has_value()) << secret;
  EXPECT_TRUE(std::string_view(body.at("uri").as_string()).starts_with("otpauth://totp/TARNQUILL:admin?secret=" + secret))
      << body.at("uri");
  EXPECT_TRUE(std::string_view(body.at("qr").as_string()).starts_with("data:image/png;base64,"));
  // Nothing is stored before the confirmation.
  EXPECT_FALSE(user(fakeID(1)).mfa.has_value());
  // The offer is held per user by the auth component, outside the config, until a code confirms
  // it.
  EXPECT_EQ(auth_->pendingTOTP(fakeID(1)), secret);

  // A second setup replaces the offer.
  http::Response next = call("POST", "/api/v1/auth/mfa/totp/setup", session);
  ASSERT_EQ(next.status, 200);
  EXPECT_NE(std::string(parseBody(next).at("secret").as_string()), secret);
  EXPECT_EQ(auth_->pendingTOTP(fakeID(1)), std::string(parseBody(next).at("secret").as_string()));
}

TEST_F(AdminTest, ConfirmStoresTheAppAndFirstRecoveryCodes) {
  const Headers session = sessionOf("admin", kAdminPassword);
  const auto confirm = [&](std::string_view code) {
    return post("/api/v1/auth/mfa/totp/confirm", session, json::object{{"code", code}});
  };
  const auto setup = [&] {
    http::Response resp = call("POST", "/api/v1/auth/mfa/totp/setup", session);
    EXPECT_EQ(resp.status, 200);
    return std::string(parseBody(resp).at("secret").as_string());
  };

  // Confirming with no pending offer is a 400 asking to start over, whatever code is sent.
  http::Response early = confirm("123456");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, errorBody("start the setup again"));

  const std::string secret = setup();
  // A wrong code is refused with a hint about the phone's clock, and nothing is stored yet.
  http::Response wrong = confirm(wrongCode(secret));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, errorBody("wrong code; check the time on your phone and try the next one"));
  EXPECT_FALSE(user(fakeID(1)).mfa.has_value());

  // The offer survives a typing error.
  http::Response ok = confirm(code(secret));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::value body = parseBody(ok);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"ok", "recoveryCodes"}));
  // The first confirmation returns kRecoveryCodeCount codes. The stored digests equal the hashes
  // of the shown codes, in the same order.
  const json::array& shown = body.at("recoveryCodes").as_array();
  ASSERT_EQ(shown.size(), kRecoveryCodeCount);
  const User admin = user(fakeID(1));
  ASSERT_TRUE(admin.mfa.has_value());
  EXPECT_EQ(admin.mfa->totpSecret, secret);
  EXPECT_EQ(admin.mfa->totpAdded, now_);
  std::vector<std::string> digests;
  for (const json::value& c : shown) digests.push_back(hashRecovery(c.as_string()));
  EXPECT_EQ(admin.mfa->recoveryCodes, digests);
  // Confirming writes the app into the user's record with the fixture's time as totpAdded and logs
  // an audit record.
  EXPECT_TRUE(record("authenticator app added").has_value());

  // The offer is used up.
  EXPECT_EQ(confirm(code(secret, 1)).body, errorBody("start the setup again"));

  // A new app later keeps the codes the user already wrote down. (The next
  // step: the one just used cannot confirm anything again.)
  now_ = addDuration(now_, std::chrono::seconds(30));
  const std::string second = setup();
  http::Response again = confirm(code(second));
  ASSERT_EQ(again.status, 200) << again.body;
  // With recovery codes already on record, the answer says null for recoveryCodes and the old
  // digests stay, while the secret is replaced.
  EXPECT_EQ(parseBody(again), json::parse(R"({"ok":true,"recoveryCodes":null})"));
  EXPECT_EQ(user(fakeID(1)).mfa->totpSecret, second);
  EXPECT_EQ(user(fakeID(1)).mfa->recoveryCodes, digests);
}

TEST_F(AdminTest, RemovingTheApp) {
  const Headers session = sessionOf("admin", kAdminPassword);
  // Each case states the policy, whether the admin has an app and a passkey, the expected error,
  // and whether the recovery codes survive. Only removing the last method under no policy clears
  // the codes.
  const struct {
    const char* name;
    bool required;
    bool app;
    bool key;
    const char* wantError;  // nullptr: removed
    bool codesKept;
  } cases[] = {
      {"only method", false, true, false, nullptr, false},
      {"required, a passkey remains", true, true, true, nullptr, true},
      {"required, only method", true, true, false, "two-step sign-in is required here; add another method first",
       true},
      {"no app", false, false, true, "no authenticator app is set up", true},
      {"no second factor at all", false, false, false, "no authenticator app is set up", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the admin's whole MFA record, always at users[0] (fakeID(1)), so the
    // outcome of one case never carries into the next.
    update([&](Config& cfg) {
      cfg.signin.requireMfa = c.required;
      User& admin = cfg.users[0];
      admin.mfa = UserMFA{};
      if (c.app) {
        admin.mfa->totpSecret = kBobSecret;
        admin.mfa->totpAdded = Time::fromUnix(1760000000);
      }
      if (c.key) admin.mfa->keys = {passkey()};
      admin.mfa->recoveryCodes = {hashRecovery("AAAA-BBBB"), hashRecovery("CCCC-DDDD")};
      return Status{};
    });
    const User before = user(fakeID(1));
    http::Response resp = call("DELETE", "/api/v1/auth/mfa/totp", session);
    const User after = user(fakeID(1));
    if (c.wantError != nullptr) {
      EXPECT_EQ(resp.status, 400);
      EXPECT_EQ(resp.body, errorBody(c.wantError));
      // A refusal leaves the whole user record as it was.
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(resp.body, "{\"ok\":true}\n");
    ASSERT_TRUE(after.mfa.has_value());
    EXPECT_EQ(after.mfa->totpSecret, "");
    EXPECT_TRUE(after.mfa->totpAdded.isZero());
    // A successful removal clears only the app's secret and time, and any passkeys are left alone.
    EXPECT_EQ(after.mfa->keys, before.mfa->keys);
    EXPECT_EQ(after.mfa->recoveryCodes, c.codesKept ? before.mfa->recoveryCodes : std::vector<std::string>{});
  }
  // Two cases remove an app, so exactly two removal records are logged.
  EXPECT_EQ(recordsOf("authenticator app removed").size(), 2u);
}

TEST_F(AdminTest, NewRecoveryCodesReplaceTheOldOnes) {
  const Headers session = sessionOf("admin", kAdminPassword);
  // Without a second factor on record, new recovery codes are refused.
  http::Response refused = call("POST", "/api/v1/auth/mfa/recovery-codes", session);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, errorBody("turn on two-step sign-in first"));

  // Giving the admin an app is enough for the endpoint to issue codes.
  update([](Config& c) {
    c.users[0].mfa = UserMFA{};
    c.users[0].mfa->totpSecret = kBobSecret;
    return Status{};
  });
  const std::vector<std::string> old = giveRecoveryCodes(fakeID(1));
  http::Response resp = call("POST", "/api/v1/auth/mfa/recovery-codes", session);
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::value body = parseBody(resp);
  EXPECT_EQ(keysOf(body), std::vector<std::string>{"recoveryCodes"});
  const json::array& fresh = body.at("recoveryCodes").as_array();
  ASSERT_EQ(fresh.size(), kRecoveryCodeCount);
  EXPECT_TRUE(record("recovery codes replaced").has_value());

  // After replacement an old code fails at sign-in and a fresh one works, so the previous digests
  // are really gone.
  http::Response oldCode = secondStep("recovery", ticketFor("admin", kAdminPassword), old[0]);
  EXPECT_EQ(oldCode.status, 401);
  EXPECT_EQ(oldCode.body, errorBody("wrong or used recovery code"));
  http::Response newCode = secondStep("recovery", ticketFor("admin", kAdminPassword), fresh[0].as_string());
  EXPECT_EQ(newCode.status, 200) << newCode.body;
}

TEST_F(AdminTest, MfaStatusDescribesTheUsersMethods) {
  const Headers session = sessionOf("admin", kAdminPassword);
  // A user with no MFA record gets every field at its empty value, with null times and zero
  // counts.
  http::Response none = call("GET", "/api/v1/auth/mfa", session);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            R"({"totp":false,"totpAdded":null,"keys":[],"recoveryLeft":0,"keysAvailable":false,"required":false})"
            "\n");

  // Policy on, an app, two passkeys of which only one was used, and three recovery codes. The view
  // below shows times as RFC 3339 in UTC and counts the remaining codes without revealing them.
  update([](Config& c) {
    c.signin.requireMfa = true;
    User& admin = c.users[0];
    admin.mfa = UserMFA{};
    admin.mfa->totpSecret = kBobSecret;
    admin.mfa->totpAdded = Time::fromUnix(1760000000);
    MFAKey used = passkey();
    used.lastUsed = Time::fromUnix(1764000000);
    MFAKey unused = passkey();
    unused.id = fakeID(21);
    unused.name = "phone";
    admin.mfa->keys = {used, unused};
    admin.mfa->recoveryCodes = {hashRecovery("AAAA-BBBB"), hashRecovery("CCCC-DDDD"), hashRecovery("EEEE-FFFF")};
    return Status{};
  });
  http::Response full = call("GET", "/api/v1/auth/mfa", session);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, fmt::format(R"({{"totp":true,"totpAdded":"2025-10-09T08:53:20Z","keys":[)"
                                   R"({{"id":"{}","name":"YubiKey","created":"2023-11-14T22:13:20Z",)"
                                   R"("lastUsed":"2025-11-24T16:00:00Z"}},)"
                                   R"({{"id":"{}","name":"phone","created":"2023-11-14T22:13:20Z","lastUsed":null}}],)"
                                   R"("recoveryLeft":3,"keysAvailable":false,"required":true}})"
                                   "\n",
                                   fakeID(20), fakeID(21)));
}

// ---- A policy asking every user for a second factor ------------------------------

TEST_F(AdminTest, RequiredSecondFactorLeavesOnlyTheWayToSetItUp) {
  // With the policy on and no second factor, the admin's session is refused by a gate on ordinary
  // endpoints. The body carries a machine-readable code alongside the message.
  setRequireMfa(true);
  const Headers session = sessionOf("admin", kAdminPassword);
  const char* setupFirst = R"({"error":"set up two-step sign-in first","code":"mfa_setup_required"})" "\n";
  for (const char* target : {"/api/v1/status", "/api/v1/users", "/api/v1/tokens"}) {
    SCOPED_TRACE(target);
    http::Response resp = call("GET", target, session);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, setupFirst);
  }
  // /auth/me and the password change pass the gate. The wrong current password proves the request
  // reached the handler, since the gate would have answered 403.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", session).status, 200);
  http::Response password = post("/api/v1/auth/password", session,
                                 json::object{{"current", "not the password"}, {"new", "whatever it may be"}});
  EXPECT_EQ(password.status, 400) << "the handler answers, not the gate";
  EXPECT_EQ(password.body, errorBody("current password is wrong"));

  // Setting up and confirming an app is allowed behind the gate. Afterwards the same cookie passes
  // everywhere, so the gate looks at the user's current factors on each request.
  http::Response setup = call("POST", "/api/v1/auth/mfa/totp/setup", session);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret(parseBody(setup).at("secret").as_string());
  http::Response confirmed =
      post("/api/v1/auth/mfa/totp/confirm", session, json::object{{"code", code(secret)}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // The same session goes on, now everywhere.
  EXPECT_EQ(call("GET", "/api/v1/status", session).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/users", session).status, 200);
}

// ---- Users ------------------------------------------------------------------------

const std::vector<std::string> kUserViewKeys = {"id",     "username", "note", "mustChangePassword", "created",
                                                "lastLogin", "tokens", "you",  "mfa"};

// The fixture holds three users. The admin is the caller ("you"), owns two tokens and has a
// recorded last login. Bob has an app, and carol must change her password.
TEST_F(AdminTest, ListUsers) {
  const Headers session = sessionOf("admin", kAdminPassword);
  http::Response resp = call("GET", "/api/v1/users", session);
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::value body = parseBody(resp);
  EXPECT_EQ(keysOf(body), std::vector<std::string>{"users"});
  const json::array& users = body.at("users").as_array();
  ASSERT_EQ(users.size(), 3u);
  // Every user view carries exactly the keys in kUserViewKeys.
  for (const json::value& u : users) EXPECT_EQ(keysOf(u), kUserViewKeys);
  EXPECT_EQ(users[0], json::parse(fmt::format(
                          R"({{"id":"{}","username":"admin","note":"first admin","mustChangePassword":false,
                               "created":"2023-11-14T22:13:20Z",
                               "lastLogin":{{"at":"2025-12-06T05:46:40Z","ip":"192.0.2.7"}},
                               "tokens":2,"you":true,"mfa":{{"totp":false,"passkeys":0}}}})",
                          fakeID(1))));
  EXPECT_EQ(users[1], json::parse(fmt::format(
                          R"({{"id":"{}","username":"bob","note":"","mustChangePassword":false,
                               "created":"2023-11-14T22:13:20Z","lastLogin":null,
                               "tokens":0,"you":false,"mfa":{{"totp":true,"passkeys":0}}}})",
                          fakeID(2))));
  EXPECT_EQ(users[2].at("username"), "carol");
  EXPECT_EQ(users[2].at("mustChangePassword"), true);
}

// When mustChangePassword is left out it defaults to true, and the note is trimmed. The created
// time is the fixture's clock, and each new account can sign in at once with the password given.
TEST_F(AdminTest, CreateUser) {
  const Headers session = sessionOf("admin", kAdminPassword);
  const struct {
    const char* name;
    json::object body;
    bool wantMustChange;
  } made[] = {
      {"flag left out", {{"username", "dave"}, {"password", "dave password 1"}, {"note", "  night shift  "}}, true},
      {"flag false", {{"username", "erin"}, {"password", "erin password 1"}, {"mustChangePassword", false}}, false},
  };
  for (const auto& c : made) {
    SCOPED_TRACE(c.name);
    http::Response resp = post("/api/v1/users", session, c.body);
    ASSERT_EQ(resp.status, 201) << resp.body;
    const json::value body = parseBody(resp);
    EXPECT_EQ(keysOf(body), std::vector<std::string>{"user"});
    const json::value& view = body.at("user");
    EXPECT_EQ(keysOf(view), kUserViewKeys);
    EXPECT_EQ(view.at("username"), c.body.at("username"));
    EXPECT_EQ(view.at("mustChangePassword"), c.wantMustChange);
    EXPECT_EQ(view.at("created"), "2025-12-06T05:46:40Z");
    EXPECT_EQ(view.at("lastLogin"), nullptr);
    EXPECT_EQ(view.at("tokens"), 0);
    EXPECT_EQ(view.at("you"), false);
    // The new account signs in with its password.
    EXPECT_EQ(login(std::string(c.body.at("username").as_string()), std::string(c.body.at("password").as_string()))
                  .status,
              200);
  }
  // New users are appended after the three fixture users, so index 3 is the first one created
  // here.
  const Config cfg = store_->Get();
  ASSERT_EQ(cfg.users.size(), 5u);
  EXPECT_EQ(cfg.users[3].note, "night shift");
  const std::vector<json::object> audits = recordsOf("user created");
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].at("user"), "dave");
  EXPECT_EQ(audits[0].at("mustChangePassword"), true);
  EXPECT_EQ(audits[1].at("mustChangePassword"), false);
}

// The cases show that name clashes ignore case and surrounding blanks, the password needs 12
// characters ("elevenchars" has 11), a missing password counts as too short, and name validation
// messages are checked only by their prefix.
TEST_F(AdminTest, CreateUserRefusals) {
  const Headers session = sessionOf("admin", kAdminPassword);
  const struct {
    const char* name;
    json::object body;
    std::string wantError;  // a prefix when wantPrefix
    bool wantPrefix;
  } cases[] = {
      {"name taken in another case", {{"username", "Bob"}, {"password", "some password 1"}},
       R"(username \"Bob\" is taken)", false},
      {"name taken after trimming", {{"username", " admin "}, {"password", "some password 1"}},
       R"(username \"admin\" is taken)", false},
      {"short password", {{"username", "dave"}, {"password", "elevenchars"}}, "password must be at least 12 characters",
       false},
      {"no password", {{"username", "dave"}}, "password must be at least 12 characters", false},
      {"invalid name", {{"username", "-dave"}, {"password", "some password 1"}}, R"(user \"-dave\": )", true},
      {"no name", {{"password", "some password 1"}}, R"(user \"\": )", true},
      {"flag of the wrong type", {{"username", "dave"}, {"password", "some password 1"}, {"mustChangePassword", "no"}},
       "invalid JSON: mustChangePassword: expected a boolean", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = post("/api/v1/users", session, c.body);
    EXPECT_EQ(resp.status, 400);
    // wantError holds the message as it appears escaped inside JSON. An exact comparison closes
    // the string and the object and adds the newline.
    const std::string want = R"({"error":")" + c.wantError;
    if (c.wantPrefix) {
      EXPECT_TRUE(resp.body.starts_with(want)) << resp.body;
    } else {
      EXPECT_EQ(resp.body, want + "\"}\n");
    }
  }
  // No refused request stored a user or wrote an audit record.
  EXPECT_EQ(store_->Get().users.size(), 3u);
  EXPECT_FALSE(record("user created").has_value());
}

TEST_F(AdminTest, PatchUser) {
  const Headers session = sessionOf("admin", kAdminPassword);
  const std::string bob = "/api/v1/users/" + fakeID(2);
  const auto patch = [&](const std::string& target, std::string body) {
    return call("PATCH", target, session, std::move(body));
  };

  // The note is trimmed before storing, and the answer is the updated user view.
  http::Response note = patch(bob, R"({"note":"  x  "})");
  ASSERT_EQ(note.status, 200) << note.body;
  EXPECT_EQ(user(fakeID(2)).note, "x");
  const json::value view = parseBody(note).at("user");
  EXPECT_EQ(keysOf(view), kUserViewKeys);
  EXPECT_EQ(view.at("note"), "x");

  // Nothing asked, nothing changed; the record still says so.
  const User before = user(fakeID(2));
  // An empty patch answers with the same view and changes nothing, yet it is still audited, with
  // an empty list of fields.
  http::Response empty = patch(bob, "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(parseBody(empty).at("user"), view);
  EXPECT_EQ(user(fakeID(2)), before);

  const std::vector<json::object> audits = recordsOf("user updated");
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].at("user"), "bob");
  EXPECT_EQ(audits[0].at("fields"), json::array{"note"});
  EXPECT_EQ(audits[1].at("fields"), json::array{});

  // A new spelling of one's own name is no clash.
  http::Response renamed = patch(bob, R"({"username":"Bob","mustChangePassword":true})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(user(fakeID(2)).username, "Bob");
  EXPECT_TRUE(user(fakeID(2)).mustChangePassword);
  EXPECT_EQ(recordsOf("user updated").back().at("fields"), (json::array{"username", "mustChangePassword"}));
}

// Every case must be refused as a whole. The good note sent with a bad flag is not applied either,
// as the unchanged users at the end show.
TEST_F(AdminTest, PatchUserRefusalsChangeNothing) {
  const Headers session = sessionOf("admin", kAdminPassword);
  const std::string bob = "/api/v1/users/" + fakeID(2);
  const struct {
    const char* name;
    std::string target;
    std::string body;
    std::string wantError;  // a prefix
  } cases[] = {
      {"name of another user", bob, R"({"username":"ADMIN"})", R"(username \"ADMIN\" is taken")"},
      {"invalid name", bob, R"({"username":"-bob"})", R"(user \"-bob\": )"},
      {"note of the wrong type", bob, R"({"note":5})", "note: "},
      {"flag of the wrong type, after a good note", bob, R"({"note":"changed","mustChangePassword":"yes"})",
       "mustChangePassword: "},
      {"name of the wrong type", bob, R"({"username":["bob"]})", "username: "},
      {"unknown id", "/api/v1/users/" + fakeID(99), R"({"note":"x"})", R"(no such user")"},
      {"not an object", bob, "[]", R"(invalid JSON: expected an object")"},
  };
  const Config before = store_->Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = call("PATCH", c.target, session, c.body);
    EXPECT_EQ(resp.status, 400);
    EXPECT_TRUE(resp.body.starts_with(R"({"error":")" + c.wantError)) << resp.body;
  }
  EXPECT_EQ(store_->Get().users, before.users);
  EXPECT_FALSE(record("user updated").has_value());
}

// Self-service actions on one's own account are refused here and pointed to My account. The admin
// is given an app first, so the reset-mfa refusal cannot be put down to having nothing to reset.
TEST_F(AdminTest, NobodyManagesTheirOwnAccountHere) {
  const Headers session = sessionOf("admin", kAdminPassword);
  const std::string me = "/api/v1/users/" + fakeID(1);
  const struct {
    const char* method;
    std::string target;
    std::string body;
    const char* wantError;
  } cases[] = {
      {"POST", me + "/reset-password", R"({"password":"a brand new password"})",
       "change your own password under My account"},
      {"DELETE", me, "", "you cannot delete yourself"},
      {"POST", me + "/reset-mfa", "", "manage your own two-step sign-in under My account"},
  };
  update([](Config& c) {
    c.users[0].mfa = UserMFA{};
    c.users[0].mfa->totpSecret = kBobSecret;
    return Status{};
  });
  const Config before = store_->Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response resp = call(c.method, c.target, session, c.body);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, errorBody(c.wantError));
  }
  EXPECT_EQ(store_->Get().users, before.users);
  // The refused self-deletion leaves the admin's session working.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", session).status, 200);
}

TEST_F(AdminTest, DeleteUserRevokesTheirTokens) {
  // Three bearer token texts for bob. Only their hashes go into the config, under ids fakeID(30)
  // to fakeID(32).
  const std::vector<std::string> texts = {
      "wgt_bobbobbobbobbobbobbobbobbobbobbobbobbobbobbob1",
      "wgt_bobbobbobbobbobbobbobbobbobbobbobbobbobbobbob2",
      "wgt_bobbobbobbobbobbobbobbobbobbobbobbobbobbobbob3",
  };
  update([&](Config& c) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The fields are given in the order APIToken declares them: id, name, hash, scope "rw",
      // owner bob and a zero creation time, which the later token tests read back by name.
      c.apiTokens.push_back({fakeID(30 + static_cast<uint32_t>(i)), fmt::format("bob {}", i), hashToken(texts[i]), "rw", fakeID(2), Time{}});
    }
    return Status{};
  });
  const auto bearer = [](const std::string& token) { return Headers{{"Authorization", "Bearer " + token}}; };
  // Each token works before the deletion, so the later 401s come from the deletion.
  for (const std::string& t : texts) ASSERT_EQ(call("GET", "/api/v1/auth/me", bearer(t)).status, 200);

  const Headers session = sessionOf("admin", kAdminPassword);
  http::Response resp = call("DELETE", "/api/v1/users/" + fakeID(2), session);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"ok\":true}\n");
  // Deleting bob revokes each of his tokens at once, while the fixture's own token keeps working.
  for (const std::string& t : texts) EXPECT_EQ(call("GET", "/api/v1/auth/me", bearer(t)).status, 401) << t;
  EXPECT_EQ(call("GET", "/api/v1/auth/me", kRWBearer).status, 200) << "other users' tokens stay";

  const Config cfg = store_->Get();
  // Two users and the fixture's two tokens remain, and the audit counts the three revoked tokens.
  EXPECT_EQ(cfg.users.size(), 2u);
  EXPECT_EQ(cfg.apiTokens.size(), 2u);
  std::optional<json::object> rec = record("user deleted");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->at("user"), "bob");
  EXPECT_EQ(rec->at("tokensRevoked"), 3);

  // A second delete finds no such user.
  http::Response gone = call("DELETE", "/api/v1/users/" + fakeID(2), session);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, errorBody("no such user"));
}

// Bob already has an MFA record in the fixture. Every part of it is filled here except the app
// secret, which the fixture already holds, so the reset can be seen to clear all of it apart from
// the handle.
TEST_F(AdminTest, ResetMfaKeepsOnlyTheHandle) {
  update([](Config& c) {
    User& bob = c.users[1];
    bob.mfa->totpAdded = Time::fromUnix(1760000000);
    bob.mfa->keys = {passkey()};
    bob.mfa->recoveryCodes = {hashRecovery("AAAA-BBBB")};
    bob.mfa->handle = {1, 2, 3, 4};
    return Status{};
  });
  const Headers session = sessionOf("admin", kAdminPassword);
  http::Response resp = call("POST", "/api/v1/users/" + fakeID(2) + "/reset-mfa", session);
  ASSERT_EQ(resp.status, 200) << resp.body;
  UserMFA want;
  want.handle = {1, 2, 3, 4};
  // After the reset, bob's record equals an empty UserMFA with only the handle kept.
  EXPECT_EQ(user(fakeID(2)).mfa, want);
  std::optional<json::object> rec = record("two-step sign-in reset");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->at("user"), "bob");
  // The password alone signs bob in now.
  http::Response bob = login("bob", kBobPassword);
  EXPECT_EQ(bob.status, 200);
  EXPECT_EQ(bob.body, "{\"ok\":true}\n");

  // A user without any record stays so; an unknown one is refused.
  EXPECT_EQ(call("POST", "/api/v1/users/" + fakeID(3) + "/reset-mfa", session).status, 200);
  EXPECT_FALSE(user(fakeID(3)).mfa.has_value());
  EXPECT_EQ(call("POST", "/api/v1/users/" + fakeID(99) + "/reset-mfa", session).body, errorBody("no such user"));
}

TEST_F(AdminTest, ResetPasswordEndsTheUsersSessions) {
  // Bob's MFA is removed so sessionOf can sign him in with the password alone.
  update([](Config& c) {
    c.users[1].mfa.reset();
    return Status{};
  });
  const Headers session = sessionOf("admin", kAdminPassword);
  const std::string target = "/api/v1/users/" + fakeID(2) + "/reset-password";
  const struct {
    const char* name;
    json::object body;
    const char* password;
    bool wantMustChange;
  } cases[] = {
      {"flag left out", {{"password", "first new password"}}, "first new password", true},
      {"flag false", {{"password", "second new password"}, {"mustChangePassword", false}}, "second new password",
       false},
  };
  // The cases chain: each signs bob in with the password of the case before, then resets it to a
  // new one.
  const char* current = kBobPassword;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers bob = sessionOf("bob", current);
    ASSERT_EQ(call("GET", "/api/v1/auth/me", bob).status, 200);
    http::Response resp = post(target, session, c.body);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(resp.body, "{\"ok\":true}\n");
    EXPECT_EQ(user(fakeID(2)).mustChangePassword, c.wantMustChange);
    // The reset ends bob's existing session, the old password stops working and the new one works.
    EXPECT_EQ(call("GET", "/api/v1/auth/me", bob).status, 401);
    EXPECT_EQ(login("bob", current).status, 401);
    EXPECT_EQ(login("bob", c.password).status, 200);
    EXPECT_EQ(recordsOf("user password reset").back().at("mustChangePassword"), c.wantMustChange);
    current = c.password;
  }
  // Resetting another user's password leaves the caller's own session alone.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", session).status, 200) << "the admin's own session stays";

  // The failed resets below must leave bob's hash unchanged.
  const std::string hash = user(fakeID(2)).passwordHash;
  http::Response shortOne = post(target, session, json::object{{"password", "elevenchars"}});
  EXPECT_EQ(shortOne.status, 400);
  EXPECT_EQ(shortOne.body, errorBody("password must be at least 12 characters"));
  http::Response unknown =
      post("/api/v1/users/" + fakeID(99) + "/reset-password", session, json::object{{"password", "long enough pass"}});
  EXPECT_EQ(unknown.body, errorBody("no such user"));
  EXPECT_EQ(user(fakeID(2)).passwordHash, hash);
}

// ---- API tokens --------------------------------------------------------------------

TEST_F(AdminTest, CreateTokenAnswersWithTheTokenAndItsPairing) {
  // The Host header supplies the server URL embedded in the pairing text.
  const Headers session = {{"Cookie", signIn("admin", kAdminPassword)}, {"Host", "vpn.example:8443"}};
  const struct {
    const char* scope;
    const char* want;
  } scopes[] = {{"ro", "ro"}, {"RO", "rw"}, {"rw", "rw"}, {"", "rw"}, {"admin", "rw"}};
  // Only the exact text "ro" gives a read-only token. "RO", an empty scope and any other word all
  // give "rw".
  for (const auto& s : scopes) {
    SCOPED_TRACE(s.scope);
    http::Response resp = post("/api/v1/tokens", session, json::object{{"name", "laptop"}, {"scope", s.scope}});
    ASSERT_EQ(resp.status, 201) << resp.body;
    const json::value body = parseBody(resp);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"id", "name", "pairing", "qr", "scope", "token"}));
    EXPECT_EQ(body.at("scope"), s.want);
    EXPECT_EQ(body.at("name"), "laptop");
    const std::string token(body.at("token").as_string());
    EXPECT_TRUE(token.starts_with("wgt_")) << token;
    // Tokens are 47 characters long, "wgt_" included.
    EXPECT_EQ(token.size(), 47u);
    // The pairing is a compact JSON string of fingerprint, token and URL, and the fingerprint is
    // empty in this setup.
    EXPECT_EQ(std::string(body.at("pairing").as_string()),
              fmt::format(R"({{"fingerprint":"","token":"{}","url":"https://vpn.example:8443"}})", token));
    EXPECT_TRUE(std::string_view(body.at("qr").as_string()).starts_with("data:image/png;base64,"));

    http::Response me = call("GET", "/api/v1/auth/me", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(me.status, 200) << "usable at once";
    EXPECT_EQ(parseBody(me).at("scope"), s.want);
    EXPECT_EQ(parseBody(me).at("name"), "laptop");

    // Each new token is appended to the config, owned by the caller, dated with the fixture's
    // clock and stored only as its hash.
    const APIToken stored = store_->Get().apiTokens.back();
    EXPECT_EQ(stored.id, body.at("id").as_string());
    EXPECT_EQ(stored.userId, fakeID(1));
    EXPECT_EQ(stored.hash, hashToken(token)) << "only the digest is kept";
    EXPECT_EQ(stored.created, now_);
  }
  // record() gives the earliest matching record here: only the first case made a read-only token,
  // and "ro" is what is found.
  std::optional<json::object> rec = record("api token created");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->at("token"), "laptop");
  EXPECT_EQ(rec->at("scope"), "ro");
}

TEST_F(AdminTest, TokenNames) {
  const Headers session = sessionOf("admin", kAdminPassword);
  // The limit is 64 bytes after trimming. These names are ASCII, so bytes and characters agree.
  const std::string max(64, 'n');
  const struct {
    const char* name;
    std::string given;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"64 bytes", max, max.c_str()},
      {"64 bytes between blanks", "  " + max + "\t", max.c_str()},
      {"trimmed", "  phone 2 ", "phone 2"},
      {"65 bytes", max + "n", nullptr},
      {"empty", "", nullptr},
      {"only blanks", "   ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting tokens before each case shows that a refused name stores nothing.
    const std::size_t before = store_->Get().apiTokens.size();
    http::Response resp = post("/api/v1/tokens", session, json::object{{"name", c.given}, {"scope", "rw"}});
    if (c.want == nullptr) {
      EXPECT_EQ(resp.status, 400);
      EXPECT_EQ(resp.body, errorBody("token name must be 1–64 characters"));
      EXPECT_EQ(store_->Get().apiTokens.size(), before);
      continue;
    }
    ASSERT_EQ(resp.status, 201) << resp.body;
    EXPECT_EQ(parseBody(resp).at("name"), c.want);
    EXPECT_EQ(store_->Get().apiTokens.back().name, c.want);
  }
}

// The fixture's first token, fakeID(10), is "phone" with scope rw, owned by the admin with a zero
// creation time. The second is read-only.
TEST_F(AdminTest, ListTokensShowsOwnersAndLastUse) {
  const Headers session = sessionOf("admin", kAdminPassword);
  http::Response before = call("GET", "/api/v1/tokens", session);
  ASSERT_EQ(before.status, 200);
  const json::value listed = parseBody(before);
  EXPECT_EQ(keysOf(listed), std::vector<std::string>{"tokens"});
  ASSERT_EQ(listed.at("tokens").as_array().size(), 2u);
  EXPECT_EQ(listed.at("tokens").at(0), json::parse(fmt::format(R"({{"id":"{}","name":"phone","scope":"rw",
      "owner":"admin","ownerId":"{}","created":"{}","lastUsed":null}})",
                                                               fakeID(10), fakeID(1), Time{}.rfc3339())));
  EXPECT_EQ(listed.at("tokens").at(1).at("scope"), "ro");

  // Three minutes later the read-only token is used from another address. Its lastUsed then
  // records that time and address, and the unused token stays null.
  now_ = addDuration(now_, std::chrono::minutes(3));
  remoteAddr_ = "203.0.113.9";
  ASSERT_EQ(call("GET", "/api/v1/auth/me", kROBearer).status, 200);
  // The address is restored so the listing comes from the fixture's usual client.
  remoteAddr_ = kClient;
  const json::value after = parseBody(call("GET", "/api/v1/tokens", session));
  EXPECT_EQ(after.at("tokens").at(0).at("lastUsed"), nullptr);
  EXPECT_EQ(after.at("tokens").at(1).at("lastUsed"),
            json::parse(R"({"at":"2025-12-06T05:49:40Z","ip":"203.0.113.9"})"));
}

TEST_F(AdminTest, RevokedTokenStopsAtOnce) {
  const Headers session = sessionOf("admin", kAdminPassword);
  ASSERT_EQ(call("GET", "/api/v1/auth/me", kRWBearer).status, 200);
  // Revoking fakeID(10), the token behind kRWBearer, stops it on the very next request, and the
  // read-only token is unaffected.
  http::Response resp = call("DELETE", "/api/v1/tokens/" + fakeID(10), session);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "/api/v1/auth/me", kRWBearer).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", kROBearer).status, 200);
  std::optional<json::object> rec = record("api token revoked");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->at("token"), "phone");

  // Revoking the same id again and revoking an unknown id both answer "no such token".
  for (const std::string& id : {fakeID(10), fakeID(99)}) {
    SCOPED_TRACE(id);
    http::Response gone = call("DELETE", "/api/v1/tokens/" + id, session);
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(gone.body, errorBody("no such token"));
  }
  EXPECT_EQ(store_->Get().apiTokens.size(), 1u);
}

// Accounts and tokens are managed by people: a token, however powerful,
// reaches none of these endpoints, and nothing changes.
TEST_F(AdminTest, ApiTokensCannotManageAccounts) {
  // The cases cover user administration, token administration and the caller's own MFA endpoints.
  // Each must be refused to a bearer token of either scope.
  const std::string bob = "/api/v1/users/" + fakeID(2);
  const struct {
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/users", ""},
      {"POST", "/api/v1/users", R"({"username":"mallory","password":"mallory password"})"},
      {"PATCH", bob, R"({"note":"x"})"},
      {"POST", bob + "/reset-password", R"({"password":"mallory password"})"},
      {"DELETE", bob, ""},
      {"POST", bob + "/reset-mfa", ""},
      {"GET", "/api/v1/tokens", ""},
      {"POST", "/api/v1/tokens", R"({"name":"more","scope":"rw"})"},
      {"DELETE", "/api/v1/tokens/" + fakeID(11), ""},
      {"GET", "/api/v1/auth/mfa", ""},
      {"POST", "/api/v1/auth/mfa/totp/setup", ""},
      {"POST", "/api/v1/auth/mfa/totp/confirm", R"({"code":"123456"})"},
      {"DELETE", "/api/v1/auth/mfa/totp", ""},
      {"POST", "/api/v1/auth/mfa/recovery-codes", ""},
  };
  const Config before = store_->Get();
  for (const Headers& bearer : {kRWBearer, kROBearer}) {
    for (const auto& c : cases) {
      // bearer[0].second is the Authorization value, which tells in a failure message which token
      // was used.
      SCOPED_TRACE(fmt::format("{} {} with {}", c.method, c.target, bearer[0].second));
      http::Response resp = call(c.method, c.target, bearer, c.body);
      EXPECT_EQ(resp.status, 403);
      EXPECT_EQ(resp.body, errorBody(api::kTokensRefused));
    }
  }
  // The refused requests changed nothing stored. The setup call in particular left no pending
  // offer for the admin.
  EXPECT_EQ(store_->Get(), before);
  EXPECT_FALSE(auth_->pendingTOTP(fakeID(1)).has_value());
}

}  // namespace
}  // namespace tq
