/*
 * Drives Auth end to end against a real config store kept in a fresh temporary directory. It
 * covers password sign-in with its failure throttle and its cap on concurrent checks, session
 * cookies, bearer tokens, second-factor tickets and the sweep of expired state. The fixture
 * injects a clock that tests advance by hand. It also wraps the real password check, so tests can
 * count checks, see when the decoy hash was used, and pause or observe from inside a check through
 * gate_. Tests call Auth's public methods plus a few ForTest accessors, and they reach the MFA
 * maps directly while holding the guard from lock().
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_request.h"
#include "auth/secrets.h"
#include "config/store.h"
#include "support/config_fixtures.h"
#include "util/codec.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fakeID;

constexpr const char* kAdminPassword = "admin password 1";
constexpr const char* kBobPassword = "bob password 12";

// A hash with the cheapest parameters, checked by the real verifyPassword.
std::string cheapHash(std::string_view password) {
  // A fixed salt keeps the hash deterministic. The parameters written into the string must match
  // those passed to argonKey, or the real verifyPassword would not accept the hash.
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return fmt::format("$argon2id$v=19$m=64,t=1,p=1${}${}", base64RawEncode(salt),
                     base64RawEncode(argonKey(password, salt, 1, 64, 1, 32)));
}

// A store with: admin (password, no second factor), bob (password and an
// authenticator app), carol (no password); a token for admin and one for bob.
// The clock is the fixture's; the password check is the real one, except
// that the decoy hash answers at once (and is recorded).
class AuthTest : public ::testing::Test {
 protected:
  // mkdtemp gives every test its own directory and config file, and TearDown removes it. The users
  // are stored in the order admin, bob, carol, and later tests reach them by that index. Tokens
  // are stored only as hashToken digests.
  void SetUp() override {
    char tmpl[] = "/tmp/tq-auth-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = openStore(dir_ + "/config.json");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto st = store_->Update([](Config& c) {
      User admin;
      admin.id = fakeID(1);
      admin.username = "admin";
      admin.passwordHash = cheapHash(kAdminPassword);
      User bob;
      bob.id = fakeID(2);
      bob.username = "bob";
      bob.passwordHash = cheapHash(kBobPassword);
      bob.mfa = UserMFA{};
      bob.mfa->totpSecret = "JBFHX9CSUMMI2IFV";
      User carol;
      carol.id = fakeID(3);
      carol.username = "carol";
      c.users = {admin, bob, carol};
      c.apiTokens = {{fakeID(10), "phone", hashToken(kPhoneToken), "rw", admin.id, Time{}},
                     {fakeID(11), "script", hashToken(kScriptToken), "ro", bob.id, Time{}}};
      c.web.sessionHours = 12;
      return Status{};
    });
    ASSERT_TRUE(st) << st.error().message();
    // Auth is built only after the store holds the users, tokens and session lifetime.
    auth_ = makeAuth();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call builds a new Auth over the same store. Tests use this to model a restart, which
  // loses whatever Auth keeps only in memory.
  std::unique_ptr<Auth> makeAuth() {
    authOptions opts;
    opts.clock = [this] { return now(); };
    // Every call is counted. A check against the decoy hash returns false at once, without running
    // argon, and is counted separately. gate_ runs only before real checks.
    opts.checkPassword = [this](std::string_view stored, std::string_view password) {
      ++checks_;
      if (stored == dummyHash()) {
        ++decoyChecks_;
        return false;
      }
      if (gate_) gate_(password);
      return verifyPassword(stored, password);
    };
    return std::make_unique<Auth>(*store_, std::move(opts));
  }

  // The clock sits behind a mutex because sign-ins in SeventeenthSignInInFlightIsRefused run on
  // other threads and read it.
  Time now() const {
    std::lock_guard<std::mutex> lock(clockMu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(clockMu_);
    now_ = addDuration(now_, d);
  }

  void update(const Store::Change& change) {
    auto st = store_->Update(change);
    ASSERT_TRUE(st) << st.error().message();
  }

  static http::Request request(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.remoteAddr = std::move(remote);
    for (auto& [k, v] : headers) r.headers.add(k, std::move(v));
    return r;
  }
  static http::Request withCookie(const std::string& token, std::string remote = "192.0.2.1") {
    return request(std::move(remote), {{"Cookie", std::string(kSessionCookie) + "=" + token}});
  }

  // Signs admin in and returns the session token.
  std::string signIn(const std::string& client = "192.0.2.1") {
    // admin has no second factor, so a successful Login yields a session directly. On failure the
    // expectation is recorded and an empty token is returned.
    auto r = auth_->Login("admin", kAdminPassword, client);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->session : "";
  }

  static constexpr const char* kPhoneToken = "wgt_phonephonephonephonephonephonephonephonephon";
  static constexpr const char* kScriptToken = "wgt_scriptscriptscriptscriptscriptscriptscripts";

  std::string dir_;
  std::unique_ptr<Store> store_;
  mutable std::mutex clockMu_;
  // A fixed start makes times such as session starts and token use comparable across runs.
  Time now_ = Time::fromUnix(1765000000);  // guarded by clockMu_
  std::atomic<int> checks_{0};
  std::atomic<int> decoyChecks_{0};
  std::function<void(std::string_view)> gate_;  // runs inside real password checks
  std::unique_ptr<Auth> auth_;
};

// Each failing case has to give the same kWrongCredentials message. Unknown users and users
// without a password are checked against the decoy hash instead. On success, the failure record is
// removed, or it is kept with a count of 0 when a ticket is issued.
TEST_F(AuthTest, LoginOutcomes) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* wantErr;  // nullptr: success
    bool wantTicket;
    bool wantDecoy;  // the password was checked against the decoy hash
  };
  const Case cases[] = {
      {"right password", "admin", kAdminPassword, nullptr, false, false},
      {"name trimmed and case folded", " Admin ", kAdminPassword, nullptr, false, false},
      {"second factor gives a ticket", "bob", kBobPassword, nullptr, true, false},
      {"wrong password", "admin", "admin password 2", kWrongCredentials.data(), false, false},
      {"another user's password", "admin", kBobPassword, kWrongCredentials.data(), false, false},
      {"unknown user", "mallory", kAdminPassword, kWrongCredentials.data(), false, true},
      {"user without password", "carol", "", kWrongCredentials.data(), false, true},
  };
  int client = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = fmt::format("192.0.2.{}", client++);
    const int decoyBefore = decoyChecks_;
    auto r = auth_->Login(c.user, c.password, addr);
    EXPECT_EQ(decoyChecks_ - decoyBefore, c.wantDecoy ? 1 : 0);
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
      EXPECT_EQ(auth_->failStateForTest(addr)->count, 1);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->session.empty(), c.wantTicket);
    EXPECT_EQ(r->ticket.empty(), !c.wantTicket);
    EXPECT_EQ((c.wantTicket ? r->ticket : r->session).size(), 43u);
    const auto st = auth_->failStateForTest(addr);
    if (c.wantTicket) {
      // The advance failure is taken back, the record stays for the second step.
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->count, 0);
    } else {
      EXPECT_FALSE(st.has_value());
    }
  }
  // The last successful admin sign-in is the second case at 192.0.2.2. The cases after it are
  // failures or are bob's.
  ASSERT_TRUE(auth_->LastLogin(fakeID(1)).has_value());
  EXPECT_EQ(auth_->LastLogin(fakeID(1))->IP, "192.0.2.2");
  EXPECT_FALSE(auth_->LastLogin(fakeID(2)).has_value());  // a ticket is no sign-in yet
}

// With no password set for any user, Login refuses before checking any hash, as checks_ staying at
// 0 shows.
TEST_F(AuthTest, LoginWithoutAnyPasswordIsRefused) {
  update([](Config& c) {
    for (User& u : c.users) u.passwordHash.clear();
    return Status{};
  });
  auto r = auth_->Login("admin", kAdminPassword, "192.0.2.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoPasswordSet);
  EXPECT_EQ(checks_, 0);
}

// All five wrong answers report kWrongCredentials, including the fifth, which sets the lock. For
// the next 15 minutes minus 1 ns both wrong and right passwords are refused as a user error,
// without calling the check. A different address is unaffected.
TEST_F(AuthTest, FiveFailuresLockForFifteenMinutes) {
  for (int i = 0; i < 5; ++i) {
    auto r = auth_->Login("admin", "wrong password!", "192.0.2.7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kWrongCredentials);
  }
  const int checked = checks_;
  advance(15min - 1ns);
  for (const char* pw : {"wrong password!", kAdminPassword}) {
    auto r = auth_->Login("admin", pw, "192.0.2.7");
    ASSERT_FALSE(r);
    EXPECT_TRUE(isTooManyFailed(r.error()));
    EXPECT_TRUE(r.error().isUser());
  }
  EXPECT_EQ(checks_, checked);  // refused before any password check
  EXPECT_TRUE(auth_->Login("admin", kAdminPassword, "192.0.2.8"));  // other clients unaffected

  // At exactly fifteen minutes the lock ends and counting starts again from zero. So four failures
  // give a count of 4, the fifth still reports wrong credentials, and the one after is refused.
  advance(1ns);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(auth_->Login("admin", "wrong password!", "192.0.2.7"));
  EXPECT_EQ(auth_->failStateForTest("192.0.2.7")->count, 4);
  EXPECT_EQ(auth_->Login("admin", "wrong password!", "192.0.2.7").error().message(), kWrongCredentials);
  EXPECT_TRUE(isTooManyFailed(auth_->Login("admin", kAdminPassword, "192.0.2.7").error()));
}

// The five addresses all share the 2001:db8::/64 prefix, so together they hit the limit.
// 2001:db8:0:1::1 is in the next /64 and still signs in.
TEST_F(AuthTest, IPv6ClientsOfOneSlash64ShareACounter) {
  for (const char* addr : {"2001:db8::1", "2001:db8::2", "2001:db8::1:2", "2001:db8::ffff", "2001:db8::3"}) {
    EXPECT_FALSE(auth_->Login("admin", "wrong password!", addr));
  }
  EXPECT_TRUE(isTooManyFailed(auth_->Login("admin", kAdminPassword, "2001:db8::99").error()));
  EXPECT_TRUE(auth_->Login("admin", kAdminPassword, "2001:db8:0:1::1"));
}

TEST_F(AuthTest, SuccessTakesBackTheFailureCountedInAdvance) {
  // While the check runs, the attempt already counts.
  std::optional<failState> during;
  // gate_ runs mid-check, so it sees the record as it stands during the password verification.
  gate_ = [&](std::string_view) { during = auth_->failStateForTest("192.0.2.9"); };
  ASSERT_TRUE(auth_->Login("admin", kAdminPassword, "192.0.2.9"));
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->count, 1);
  gate_ = nullptr;

  // Four failures, then the right password without a second factor: a
  // session and the record gone.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(auth_->Login("admin", "wrong password!", "192.0.2.10"));
  ASSERT_TRUE(auth_->Login("admin", kAdminPassword, "192.0.2.10"));
  EXPECT_FALSE(auth_->failStateForTest("192.0.2.10").has_value());

  // With a second factor the fifth (advance) failure locked the client
  // during the check; the success lifts that lock and leaves the four.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(auth_->Login("bob", "wrong password!", "192.0.2.11"));
  auto r = auth_->Login("bob", kBobPassword, "192.0.2.11");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->ticket.empty());
  const auto st = auth_->failStateForTest("192.0.2.11");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->count, 4);
  EXPECT_TRUE(st->until.isZero());
  // So one wrong second-factor answer locks the client.
  ASSERT_TRUE(auth_->ticketUser(r->ticket, "192.0.2.11"));
  auth_->ticketFailed(r->ticket, "192.0.2.11");
  EXPECT_TRUE(isTooManyFailed(auth_->ticketUser(r->ticket, "192.0.2.11").error()));
}

TEST_F(AuthTest, SeventeenthSignInInFlightIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Every real check blocks here until open is set. cv.wait releases mu while it waits, so the
  // test thread can take mu to open the gate.
  gate_ = [&](std::string_view) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  };
  std::vector<std::future<Result<loginResult>>> inFlight;
  // Each blocked sign-in uses its own address, so their failure records cannot interfere with one
  // another.
  for (int i = 0; i < kMaxSignInsInFlight; ++i) {
    inFlight.push_back(std::async(std::launch::async, [this, i] {
      return auth_->Login("admin", kAdminPassword, fmt::format("198.51.100.{}", i + 1));
    }));
  }
  // The deadline keeps the test from hanging if fewer sign-ins than the cap ever reach the check.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (auth_->waitingForTest() < kMaxSignInsInFlight && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(auth_->waitingForTest(), kMaxSignInsInFlight);

  // One more sign-in beyond the cap is refused at once with kTooManySignIns. It is not counted as
  // a failure for its address.
  auto refused = auth_->Login("admin", kAdminPassword, "198.51.100.200");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isTooManySignIns(refused.error()));
  EXPECT_EQ(refused.error().message(), kTooManySignIns);
  EXPECT_FALSE(auth_->failStateForTest("198.51.100.200").has_value());  // nothing counted

  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  // Opening the gate lets every blocked check finish with the right password, and then the
  // in-flight count returns to zero.
  for (auto& f : inFlight) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(auth_->waitingForTest(), 0);
  EXPECT_TRUE(auth_->Login("admin", kAdminPassword, "198.51.100.200"));
  EXPECT_EQ(auth_->waitingForTest(), 0);  // failures release their place too
  EXPECT_FALSE(auth_->Login("admin", "wrong password!", "198.51.100.201"));
  EXPECT_EQ(auth_->waitingForTest(), 0);
}

// RemoteIP is taken from the request presenting the cookie. Session keeps the sign-in time and the
// sign-in address.
TEST_F(AuthTest, SessionCookieAuthenticates) {
  const Time signedInAt = now();
  const std::string token = signIn("192.0.2.1");
  advance(1h);
  auto p = auth_->Authenticate(withCookie(token, "192.0.2.55"));
  ASSERT_TRUE(p.has_value());
  principal want;
  want.Name = "admin";
  want.UserID = fakeID(1);
  want.Scope = "rw";
  want.IsAdmin = true;
  want.RemoteIP = "192.0.2.55";
  want.Session = sessionInfo{signedInAt, "192.0.2.1"};
  EXPECT_EQ(*p, want);

  // No cookie, someone else's cookie name, or a made-up token.
  EXPECT_FALSE(auth_->Authenticate(request("192.0.2.1")));
  EXPECT_FALSE(auth_->Authenticate(request("192.0.2.1", {{"Cookie", "other=" + token}})));
  EXPECT_FALSE(auth_->Authenticate(withCookie(token + "x")));

  // After Logout the token no longer authenticates. Logging out a token that was never issued has
  // no effect.
  auth_->Logout(token);
  EXPECT_FALSE(auth_->Authenticate(withCookie(token)));
  auth_->Logout("never issued");  // ignored
}

// The lifetime is fixed when the session is created: two hours here, even after the setting is
// raised to 48. The session is valid at exactly two hours and invalid one nanosecond later, and
// that failed Authenticate also removes it.
TEST_F(AuthTest, SessionsEndAtTheLifetimeSetWhenMade) {
  update([](Config& c) {
    c.web.sessionHours = 2;
    return Status{};
  });
  const std::string token = signIn();
  // Raising the lifetime later does not lengthen it; use does not either.
  update([](Config& c) {
    c.web.sessionHours = 48;
    return Status{};
  });
  advance(2h);
  EXPECT_TRUE(auth_->Authenticate(withCookie(token)));  // at the very end still valid
  advance(1ns);
  EXPECT_FALSE(auth_->Authenticate(withCookie(token)));
  EXPECT_EQ(auth_->sessionCountForTest(), 0u);  // removed on the way
}

TEST_F(AuthTest, PasswordChangeEndsOtherSessions) {
  const std::string other = signIn("192.0.2.1");
  const std::string mine = signIn("192.0.2.2");
  const Time started = auth_->Authenticate(withCookie(mine))->Session->Started;
  advance(10min);

  // A store update that changes admin's password hash ends every one of admin's sessions,
  // including the one from the browser that made the change.
  update([](Config& c) {
    c.users[0].passwordHash = cheapHash("a new password!!");
    return Status{};
  });
  EXPECT_FALSE(auth_->Authenticate(withCookie(mine)));
  EXPECT_FALSE(auth_->Authenticate(withCookie(other)));
  EXPECT_EQ(auth_->sessionCountForTest(), 0u);

  // The changing browser gets a fresh session keeping its start.
  const Config cfg = store_->Get();
  // NewSession can carry over the original start time, and that time shows up in the principal's
  // Session.
  const std::string fresh = auth_->NewSession(cfg.users[0], started, "192.0.2.2");
  auto p = auth_->Authenticate(withCookie(fresh));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Session, (sessionInfo{started, "192.0.2.2"}));

  // A deleted user's sessions end too.
  update([](Config& c) {
    // The user's tokens are removed in the same update that deletes the user.
    c.users.erase(c.users.begin());
    std::erase_if(c.apiTokens, [](const APIToken& t) { return t.userId == fakeID(1); });
    return Status{};
  });
  EXPECT_FALSE(auth_->Authenticate(withCookie(fresh)));
}

TEST_F(AuthTest, PrincipalCarriesTheAccessGates) {
  // admin has no authenticator app, so requireMfa makes its principal report that set-up is
  // required. mustChangePassword is passed straight through.
  update([](Config& c) {
    c.signin.requireMfa = true;
    c.users[0].mustChangePassword = true;
    return Status{};
  });
  auto admin = auth_->Authenticate(withCookie(signIn()));
  ASSERT_TRUE(admin.has_value());
  EXPECT_TRUE(admin->MustChangePassword);
  EXPECT_TRUE(admin->MFASetupRequired);

  // bob has an authenticator app: no set-up required.
  auto bob = auth_->finishSignIn(store_->Get().users[1], "192.0.2.3");
  auto p = auth_->Authenticate(withCookie(bob));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->MFASetupRequired);
  EXPECT_FALSE(p->MustChangePassword);
  EXPECT_EQ(auth_->LastLogin(fakeID(2))->IP, "192.0.2.3");
}

// When an Authorization header is present, it decides before any cookie. A Bearer value that is
// unknown or lacks the token form fails even alongside a valid cookie. A lower-case "bearer" is
// not taken as the scheme, so the cookie decides, or nothing authenticates. Only the first
// Authorization header is read, blanks around the token are trimmed, and presenting the stored
// digest does not work.
TEST_F(AuthTest, BearerTokens) {
  const std::string cookie = std::string(kSessionCookie) + "=" + signIn();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* wantName;  // nullptr: not authenticated
  };
  const std::string phone = kPhoneToken;
  const std::vector<Case> cases = {
      {"token", {{"Authorization", "Bearer " + phone}}, "phone"},
      {"blanks around the token", {{"authorization", "Bearer   " + phone + " "}}, "phone"},
      {"other token", {{"Authorization", std::string("Bearer ") + kScriptToken}}, "script"},
      {"unknown token", {{"Authorization", "Bearer wgt_unknown"}}, nullptr},
      {"bearer without prefix beats the cookie", {{"Authorization", "Bearer abc"}, {"Cookie", cookie}}, nullptr},
      {"unknown bearer beats the cookie", {{"Authorization", "Bearer wgt_x"}, {"Cookie", cookie}}, nullptr},
      {"lower-case scheme: the cookie decides", {{"Authorization", "bearer " + phone}, {"Cookie", cookie}}, "admin"},
      {"lower-case scheme alone", {{"Authorization", "bearer " + phone}}, nullptr},
      {"only the first header counts", {{"Authorization", "Basic x"}, {"Authorization", "Bearer " + phone}}, nullptr},
      {"digest is not the token", {{"Authorization", "Bearer " + hashToken(phone)}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = auth_->Authenticate(request("192.0.2.1", c.headers));
    if (c.wantName == nullptr) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Name, c.wantName);
  }

  // Through a loopback proxy, RemoteIP comes from X-Forwarded-For. TokenUse records that address
  // together with the current clock time.
  advance(1min);
  auto p = auth_->Authenticate(request("127.0.0.1", {{"Authorization", "Bearer " + phone},
                                                      {"X-Forwarded-For", "203.0.113.5"}}));
  ASSERT_TRUE(p.has_value());
  principal want;
  want.Name = "phone";
  want.UserID = fakeID(1);
  want.Scope = "rw";
  want.TokenID = fakeID(10);
  want.RemoteIP = "203.0.113.5";
  EXPECT_EQ(*p, want);
  EXPECT_EQ(auth_->TokenUse(fakeID(10)), (tokenUse{now(), "203.0.113.5"}));
  EXPECT_FALSE(auth_->TokenUse(fakeID(12)).has_value());

  // A restart forgets the use; deleting the owner (and so its tokens) ends them.
  EXPECT_FALSE(makeAuth()->TokenUse(fakeID(10)).has_value());
  update([](Config& c) {
    c.users.erase(c.users.begin());
    std::erase_if(c.apiTokens, [](const APIToken& t) { return t.userId == fakeID(1); });
    return Status{};
  });
  EXPECT_FALSE(auth_->Authenticate(request("192.0.2.1", {{"Authorization", "Bearer " + phone}})));
}

TEST_F(AuthTest, RestartForgetsSessions) {
  const std::string token = signIn();
  EXPECT_FALSE(makeAuth()->Authenticate(withCookie(token)));
}

// A ticket is not bound to the address that received it. ticketUserID returns the user id, and for
// an unknown ticket the id is empty.
TEST_F(AuthTest, Tickets) {
  auto login = [&](const std::string& client) {
    auto r = auth_->Login("bob", kBobPassword, client);
    EXPECT_TRUE(r);
    return r ? r->ticket : "";
  };

  const std::string t = login("192.0.2.1");
  auto tu = auth_->ticketUser(t, "192.0.2.99");  // not tied to the address that got it
  ASSERT_TRUE(tu) << tu.error().message();
  EXPECT_EQ(tu->second.username, "bob");
  EXPECT_EQ(auth_->ticketUserID(t).first, fakeID(2));
  EXPECT_EQ(auth_->ticketUserID("nope").first, "");

  // Wrong answers from five addresses: none is locked, the ticket is gone.
  for (int i = 0; i < kTicketMaxFails; ++i) auth_->ticketFailed(t, fmt::format("203.0.113.{}", i));
  // The ticket is gone after kTicketMaxFails wrong answers. Each of those addresses has only its
  // single failure counted.
  EXPECT_EQ(auth_->ticketUser(t, "192.0.2.1").error().message(), kSignInExpired);
  for (int i = 0; i < kTicketMaxFails; ++i) {
    EXPECT_EQ(auth_->failStateForTest(fmt::format("203.0.113.{}", i))->count, 1);
  }

  // Expiry: valid at five minutes, gone after.
  const std::string t2 = login("192.0.2.1");
  // The ticket is still valid at exactly kTicketLifetime and expires one nanosecond later. The
  // failed lookup removes it.
  advance(kTicketLifetime);
  EXPECT_TRUE(auth_->ticketUser(t2, "192.0.2.1"));
  advance(1ns);
  EXPECT_EQ(auth_->ticketUser(t2, "192.0.2.1").error().message(), kSignInExpired);
  EXPECT_EQ(auth_->ticketUserID(t2).first, "");  // removed on the way

  // The user went away meanwhile.
  const std::string t3 = login("192.0.2.1");
  update([](Config& c) {
    c.users.erase(c.users.begin() + 1);
    std::erase_if(c.apiTokens, [](const APIToken& tok) { return tok.userId == fakeID(2); });
    return Status{};
  });
  // When the ticket's user has been deleted, ticketUserID still returns the id but no User, and
  // ticketUser reports the sign-in as expired.
  EXPECT_EQ(auth_->ticketUserID(t3), (std::pair<std::string, std::optional<User>>{fakeID(2), std::nullopt}));
  EXPECT_EQ(auth_->ticketUser(t3, "192.0.2.1").error().message(), kSignInExpired);
}

TEST_F(AuthTest, FinishSignInClearsFailures) {
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(auth_->Login("bob", "wrong password!", "192.0.2.4"));
  auto r = auth_->Login("bob", kBobPassword, "192.0.2.4");
  ASSERT_TRUE(r);
  // Issuing bob's ticket left the three earlier failures in place. finishSignIn is what clears
  // them.
  EXPECT_EQ(auth_->failStateForTest("192.0.2.4")->count, 3);
  auth_->dropTicket(r->ticket);
  const std::string token = auth_->finishSignIn(store_->Get().users[1], "192.0.2.4");
  EXPECT_FALSE(auth_->failStateForTest("192.0.2.4").has_value());
  EXPECT_EQ(auth_->Authenticate(withCookie(token))->Name, "bob");
  EXPECT_EQ(auth_->ticketUserID(r->ticket).first, "");
}

// Sessions last 12 hours. The ticket, the ceremonies and the lock all expire well before six hours
// have passed. The counting record and the TOTP state have no expiry.
TEST_F(AuthTest, SweepRemovesWhatExpired) {
  const std::string early = signIn();
  std::string ticket = auth_->Login("bob", kBobPassword, "192.0.2.1")->ticket;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(auth_->Login("admin", "wrong password!", "192.0.2.20"));  // locked
  EXPECT_FALSE(auth_->Login("admin", "wrong password!", "192.0.2.21"));                             // counting
  {
    // The MFA maps are used only while the guard from lock() is alive. The braces release it
    // before the calls that follow.
    auto lock = auth_->lock();
    auto& mfa = auth_->mfaLocked();
    mfa.logins["c1"] = Auth::ceremony{"state", addDuration(now(), 5min)};
    mfa.enrolls[fakeID(1)] = Auth::ceremony{"state", addDuration(now(), 5min)};
    mfa.totpSetup[fakeID(1)] = "SECRET";
    mfa.totpLast[fakeID(1)] = 7;
  }
  advance(6h);
  const std::string late = signIn("192.0.2.2");

  // At 6 h both sessions are inside their 12-hour lifetime. The ticket, the expired lock record
  // and both ceremonies are removed, while the single-failure record and the TOTP maps stay.
  auth_->sweep();  // 6h: the lock has passed, nothing else expired but ticket and ceremonies
  EXPECT_EQ(auth_->sessionCountForTest(), 2u);
  EXPECT_FALSE(auth_->failStateForTest("192.0.2.20").has_value());
  EXPECT_EQ(auth_->failStateForTest("192.0.2.21")->count, 1);
  EXPECT_EQ(auth_->ticketUserID(ticket).first, "");
  {
    auto lock = auth_->lock();
    auto& mfa = auth_->mfaLocked();
    EXPECT_TRUE(mfa.logins.empty());
    EXPECT_TRUE(mfa.enrolls.empty());
    EXPECT_EQ(mfa.totpSetup.size(), 1u);
    EXPECT_EQ(mfa.totpLast.size(), 1u);
  }

  // The clock is now at 12 h + 1 ns. The early session has passed its 12 hours, and the late one
  // is only 6 h + 1 ns old.
  advance(6h + 1ns);
  auth_->sweep();
  EXPECT_EQ(auth_->sessionCountForTest(), 1u);
  EXPECT_FALSE(auth_->Authenticate(withCookie(early)));
  EXPECT_TRUE(auth_->Authenticate(withCookie(late)));
  EXPECT_TRUE(auth_->LastLogin(fakeID(1)).has_value());  // never swept
}

}  // namespace
}  // namespace tq
