/*
 * Drives the application's HTTP layer end to end through the AppTest fixture. Each test sends
 * requests with the fixture's call, login or signIn helpers and checks the status, body and
 * headers of the answer. It then inspects fixture state: the password-check counter checks_, the
 * session count, the stored users and the audit records. Some tests move the fixture clock now_
 * forward to show which times come from the session and which from the request. LogViewerTest
 * seeds a known 300-line log file so the viewer's filters and limits can be compared with a
 * computed list. The last test calls applyRuntime directly to show settings changing the log level
 * and a rotating writer's limits.
 */
#include "api/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "api/middleware.h"
#include "auth/auth_request.h"
#include "auth/secrets.h"
#include "config/store.h"
#include "logging/log.h"
#include "logging/rotating_writer.h"
#include "net/reconciler.h"
#include "support/app_fixture.h"
#include "support/config_fixtures.h"
#include "support/fake_kernel.h"
#include "util/codec.h"
#include "util/json.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace ::tq::testing;  // the AppTest fixture and its helpers

// ---- The route table and the layers around it ---------------------------------

TEST_F(AppTest, SecurityHeadersOnEveryAnswer) {
  // The cases cover every way an answer is produced: the front page, an unknown path, a guard
  // refusal, a cross-site refusal and a real handler. The headers must therefore be added outside
  // all of them, and each case is sent over both plain HTTP and TLS.
  const struct {
    const char* name;
    const char* method;
    const char* target;
    Headers headers;
  } cases[] = {
      {"front door", "GET", "/", {}},
      {"unknown endpoint", "GET", "/api/v1/nope", {}},
      {"refused by the guard", "GET", "/api/v1/status", {}},
      {"refused as cross-site", "POST", "/api/v1/peers", {{"Sec-Fetch-Site", "cross-site"}}},
      {"handled", "GET", "/api/v1/auth/options", {}},
  };
  for (const auto& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(fmt::format("{} over {}", c.name, tls ? "https" : "http"));
      http::Response resp = call(c.method, c.target, c.headers, "", tls);
      EXPECT_EQ(resp.headers.get("Content-Security-Policy"), api::kContentSecurityPolicy);
      EXPECT_EQ(resp.headers.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(resp.headers.get("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(resp.headers.get("X-Frame-Options"), "DENY");
      // Strict-Transport-Security must appear exactly when the request came over TLS, so has() is
      // compared with tls in both directions rather than only checked for presence.
      EXPECT_EQ(resp.headers.has("Strict-Transport-Security"), tls);
      if (tls) {
        EXPECT_EQ(resp.headers.get("Strict-Transport-Security"), "max-age=31536000");
      }
    }
  }
}

// The cross-origin check runs before routing and authentication: neither a
// valid session nor valid credentials in the body get a cross-site POST
// through, and nothing behind the check happens.
TEST_F(AppTest, CrossSitePostIsRefusedBeforeAnythingElse) {
  // A real session is taken first so the cross-site refusal is shown to win even over valid
  // credentials.
  const std::string cookie = signIn("admin", kAdminPassword);
  const Headers crossSite = {{"Sec-Fetch-Site", "cross-site"}};
  Headers crossSiteWithCookie = crossSite;
  crossSiteWithCookie.emplace_back("Cookie", cookie);
  // checks_ counts password checks; it must not move, which proves the sign-in case never reached
  // the password check.
  const int checksBefore = checks_;

  const struct {
    const char* name;
    const char* target;
    Headers headers;
    std::string body;
  } cases[] = {
      {"sign-in", "/api/v1/auth/login", crossSite,
       compactJSON(json::object{{"username", "admin"}, {"password", kAdminPassword}})},
      {"sign-out of a live session", "/api/v1/auth/logout", crossSiteWithCookie, ""},
      {"guarded endpoint without credentials", "/api/v1/peers", crossSite, ""},
      {"guarded endpoint with a session", "/api/v1/peers", crossSiteWithCookie, ""},
      {"unknown endpoint", "/api/v1/nope", crossSite, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = call("POST", c.target, c.headers, c.body);
    // Every case gets the same plain-text 403, even the unknown path that would otherwise be a
    // JSON 404, so the check runs before the route table is consulted.
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, std::string(api::kCrossOriginFetchSite) + "\n");
    EXPECT_EQ(resp.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(resp.headers.has("Set-Cookie"));
  }
  EXPECT_EQ(checks_, checksBefore);
  // The session still answers, so the logout handler behind the check never ran.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {{"Cookie", cookie}}).status, 200) << "logout must not have run";
  // Reading is never cross-origin protected.
  EXPECT_EQ(call("GET", "/api/v1/auth/options", crossSite).status, 200);
}

TEST_F(AppTest, RouteTableAnswersAndGuards) {
  const std::string cookie = signIn("admin", kAdminPassword);
  const Headers session = {{"Cookie", cookie}};
  const char* noSuchEndpoint = R"({"error":"no such endpoint"})";
  const char* notAvailable = R"({"error":"not available in this version yet"})";
  const char* notSignedIn = R"({"error":"not signed in"})";
  const char* tokensRefused = R"({"error":"API tokens cannot do this; sign in to the web interface"})";
  const char* readOnly = R"({"error":"this token is read-only"})";
  const char* noSuchPeer = R"({"error":"no such peer"})";

  // Cases run down through the layers. Unknown paths and known paths under the wrong method answer
  // 404 for anyone, signed in or not. Guarded routes answer 401 or 403 from the guard before their
  // handler can answer. Sign-in steps and setup links have no guard.
  const struct {
    const char* name;
    const char* method;
    const char* target;
    Headers headers;
    int wantStatus;
    const char* wantBody;
  } cases[] = {
      // Unknown paths and known paths under another method, whoever asks.
      {"unknown api path", "GET", "/api/v1/nope", kNoCredentials, 404, noSuchEndpoint},
      {"unknown api path, signed in", "GET", "/api/v1/nope", session, 404, noSuchEndpoint},
      {"api root", "GET", "/api/", kNoCredentials, 404, noSuchEndpoint},
      {"PUT on peers", "PUT", "/api/v1/peers", session, 404, noSuchEndpoint},
      {"DELETE on status", "DELETE", "/api/v1/status", session, 404, noSuchEndpoint},
      {"GET on login", "GET", "/api/v1/auth/login", kNoCredentials, 404, noSuchEndpoint},
      {"one segment too many", "GET", "/api/v1/peers/a/b", session, 404, noSuchEndpoint},
      // The guard first, then the handler.
      {"peers without credentials", "GET", "/api/v1/peers", kNoCredentials, 401, notSignedIn},
      {"peers with a bad token", "GET", "/api/v1/peers", {{"Authorization", "Bearer wgt_nope"}}, 401, notSignedIn},
      {"peer signed in", "GET", "/api/v1/peers/abc", session, 404, noSuchPeer},
      {"passkeys signed in", "POST", "/api/v1/auth/mfa/keys/begin", session, 501, notAvailable},
      {"users without credentials", "GET", "/api/v1/users", kNoCredentials, 401, notSignedIn},
      {"users with an API token", "GET", "/api/v1/users", kRWBearer, 403, tokensRefused},
      {"backup with an API token", "GET", "/api/v1/backup", kRWBearer, 403, tokensRefused},
      {"passkey removal signed in", "DELETE", "/api/v1/auth/mfa/keys/abc", session, 501, notAvailable},
      {"password change with an API token", "POST", "/api/v1/auth/password", kRWBearer, 403, tokensRefused},
      {"read-only token reads", "GET", "/api/v1/peers/abc/stats", kROBearer, 404, noSuchPeer},
      {"read-only token reads one", "GET", "/api/v1/peers/abc", kROBearer, 404, noSuchPeer},
      {"read-only token POST", "POST", "/api/v1/peers", kROBearer, 403, readOnly},
      {"read-only token HEAD", "HEAD", "/api/v1/peers", kROBearer, 403, readOnly},
      {"read-write token POST", "POST", "/api/v1/peers/abc/enable", kRWBearer, 400, noSuchPeer},
      {"me without credentials", "GET", "/api/v1/auth/me", kNoCredentials, 401, notSignedIn},
      {"logs without credentials", "GET", "/api/v1/logs", kNoCredentials, 401, notSignedIn},
      // No guard on the sign-in steps.
      {"second step", "POST", "/api/v1/auth/login/key/begin", kNoCredentials, 501, notAvailable},
      {"setup link", "GET", "/api/v1/setup/abc", kNoCredentials, 404, R"({"error":"this link isn't valid"})"},
      {"sign-in options", "GET", "/api/v1/auth/options", kNoCredentials, 200, R"({"passkeys":false})"},
  };
  // The per-case statuses pin a few rules. A HEAD with a read-only token is refused like a POST,
  // so only GET counts as a read for that scope. Enabling an unknown peer answers 400, while
  // reading one answers 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = call(c.method, c.target, c.headers);
    EXPECT_EQ(resp.status, c.wantStatus);
    EXPECT_EQ(resp.body, std::string(c.wantBody) + "\n");
    // JSON content type and no-store hold for every API answer, errors included.
    EXPECT_EQ(resp.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
  }

  // Outside /api/ the front door answers, not the API's JSON.
  http::Response page = call("GET", "/somewhere");
  // A path outside /api/ falls through to the front door's plain-text 404 rather than the API's
  // JSON error.
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(page.body, "404 page not found\n");
}

// ---- Sign-in and sign-out ----------------------------------------------------

TEST_F(AppTest, LoginGivesASessionCookieAndAnAuditRecord) {
  // Sign-in repeats over both transports; the Set-Cookie line is identical except that "; Secure"
  // is added only over TLS.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    http::Response resp = login("admin", kAdminPassword, tls);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "{\"ok\":true}\n");
    EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
    const std::string cookie = cookieOf(resp);
    ASSERT_TRUE(cookie.starts_with("TARNQUILL_session=")) << cookie;
    const std::string token = cookie.substr(std::string_view("TARNQUILL_session=").size());
    EXPECT_EQ(token.size(), 43u);
    // Max-Age follows web.sessionHours (2).
    EXPECT_EQ(resp.headers.get("Set-Cookie"),
              fmt::format("TARNQUILL_session={}; Path=/; Max-Age=7200; HttpOnly{}; SameSite=Strict", token,
                          tls ? "; Secure" : ""));
    // The cookie is checked to be usable for a guarded request, not just present.
    EXPECT_EQ(call("GET", "/api/v1/auth/me", {{"Cookie", cookie}}).status, 200);
  }

  // After the sign-ins, the login audit record carries the actor, the INFO level and the fixture
  // client's address as remote.
  std::optional<json::object> rec = record("login");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->at("level"), "INFO");
  EXPECT_EQ(rec->at("audit"), true);
  EXPECT_EQ(rec->at("actor"), "admin");
  EXPECT_EQ(rec->at("remote"), kClient);
}

// The five failures are a wrong password, an empty password, two unknown or other users, and
// another user's password. They all give the same 401 text, so a caller can't tell which half was
// wrong.
TEST_F(AppTest, WrongPasswordsAnswer401ThenTheClientIsLocked) {
  const struct {
    const char* user;
    const char* password;
  } wrong[] = {
      {"admin", "admin password 2"}, {"admin", ""}, {"mallory", kAdminPassword}, {"bob", kAdminPassword},
      {"admin", kBobPassword},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(fmt::format("{} / {}", w.user, w.password));
    http::Response resp = login(w.user, w.password);
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.body, R"({"error":"wrong username or password"})" "\n");
    EXPECT_FALSE(resp.headers.has("Set-Cookie"));
  }
  // A failed attempt logs a WARN record with the reason, and no "login" record exists because none
  // succeeded.
  std::optional<json::object> failed = record("login failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->at("level"), "WARN");
  EXPECT_EQ(failed->at("user"), "admin");
  EXPECT_EQ(failed->at("remote"), kClient);
  EXPECT_EQ(failed->at("reason"), "wrong username or password");
  EXPECT_FALSE(record("login").has_value());

  // The sixth attempt is refused before any password check, even with the
  // right password.
  const int checksBefore = checks_;
  http::Response locked = login("admin", kAdminPassword);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"too many failed attempts, try again later"})" "\n");
  EXPECT_FALSE(locked.headers.has("Set-Cookie"));
  EXPECT_EQ(checks_, checksBefore);
  EXPECT_EQ(auth_->sessionCountForTest(), 0u);
}

// This key is offered in the cases that list "key" among the methods.
TEST_F(AppTest, SecondFactorGivesATicketAndTheMethodsOnOffer) {
  MFAKey key;
  key.id = fakeID(20);
  key.name = "YubiKey";
  key.passkey = true;
  key.created = Time::fromUnix(1700000000);

  const struct {
    const char* name;
    std::string totp;
    std::vector<MFAKey> keys;
    std::vector<std::string> recovery;
    std::vector<std::string> wantMethods;  // empty: no second step, a session
  } cases[] = {
      {"authenticator app", "JBSWY3DPEHPK3PXP", {}, {}, {"totp"}},
      {"app and recovery codes", "JBSWY3DPEHPK3PXP", {}, {"sha256:aa"}, {"totp", "recovery"}},
      {"everything", "JBSWY3DPEHPK3PXP", {key}, {"sha256:aa", "sha256:bb"}, {"key", "totp", "recovery"}},
      {"key only", "", {key}, {}, {"key"}},
      {"recovery codes alone are no second factor", "", {}, {"sha256:aa"}, {}},
  };
  // The second user's MFA settings are replaced per case through update, so no case inherits the
  // previous one's factors.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update([&](Config& cfg) {
      User& bob = cfg.users[1];
      bob.mfa = UserMFA{};
      bob.mfa->totpSecret = c.totp;
      bob.mfa->keys = c.keys;
      bob.mfa->recoveryCodes = c.recovery;
      return Status{};
    });
    const std::size_t sessionsBefore = auth_->sessionCountForTest();
    http::Response resp = login("bob", kBobPassword);
    EXPECT_EQ(resp.status, 200);
    // Recovery codes alone give a plain session; they count as a method only next to a real
    // factor. Methods are always listed in the order key, totp, recovery.
    if (c.wantMethods.empty()) {
      EXPECT_EQ(resp.body, "{\"ok\":true}\n");
      EXPECT_TRUE(resp.headers.has("Set-Cookie"));
      continue;
    }
    EXPECT_FALSE(resp.headers.has("Set-Cookie"));
    // A ticket answer sets no cookie and adds no session; the ticket itself resolves to the
    // signing-in user, fakeID(2).
    EXPECT_EQ(auth_->sessionCountForTest(), sessionsBefore);
    const json::value body = parseBody(resp);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"methods", "mfa", "ticket"}));
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.at("mfa"), true);
    json::array want;
    for (const std::string& m : c.wantMethods) want.emplace_back(m);
    EXPECT_EQ(body.at("methods"), want);
    const json::string& ticket = body.at("ticket").as_string();
    EXPECT_EQ(auth_->ticketUserID(ticket).first, fakeID(2));
  }
  // A ticket is no sign-in yet: only the case without a second step was audited.
  int logins = 0;
  // Of the five cases only the one without a second step finished signing in, so exactly one
  // "login" record exists.
  for (const json::object& r : records()) logins += r.at("msg") == "login" ? 1 : 0;
  EXPECT_EQ(logins, 1);
}

TEST_F(AppTest, MalformedSignInBodiesAreRefusedWithoutCounting) {
  const struct {
    const char* name;
    std::string body;
    // nullptr cases come from the parser, so only the "invalid JSON: " prefix is fixed; shape
    // errors name the field.
    const char* wantError;  // nullptr: any "invalid JSON: ..." text
  } cases[] = {
      {"empty", "", nullptr},
      {"not JSON", "username=admin", nullptr},
      {"cut short", R"({"username":"admin")", nullptr},
      {"an array", R"(["admin","x"])", "invalid JSON: expected an object"},
      {"number as password", R"({"username":"admin","password":12345678901234})",
       "invalid JSON: password: expected a string"},
      {"object as user name", R"({"username":{},"password":"x"})", "invalid JSON: username: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = call("POST", "/api/v1/auth/login", {}, c.body);
    EXPECT_EQ(resp.status, 400);
    const json::value body = parseBody(resp);
    ASSERT_TRUE(body.is_object());
    const std::string error(body.at("error").as_string());
    if (c.wantError != nullptr) {
      EXPECT_EQ(error, c.wantError);
    } else {
      EXPECT_TRUE(error.starts_with("invalid JSON: ")) << error;
    }
  }
  // checks_ stays 0 because none of these bodies reached the password check.
  EXPECT_EQ(checks_, 0);
  // Six refusals, and still no lock.
  EXPECT_EQ(login("admin", kAdminPassword).status, 200);
}

// Logout answers 200 and clears the cookie in every case, including a repeat, no cookie and an
// unknown cookie. The clearing cookie carries Secure only over TLS and, unlike the sign-in cookie,
// no SameSite.
TEST_F(AppTest, LogoutAlwaysClearsTheCookie) {
  const std::string cookie = signIn("admin", kAdminPassword);
  const std::string other = signIn("admin", kAdminPassword);
  const struct {
    const char* name;
    Headers headers;
    bool tls;
  } cases[] = {
      {"live session", {{"Cookie", cookie}}, false},
      {"same session again", {{"Cookie", cookie}}, false},
      {"no cookie", {}, false},
      {"unknown cookie over https", {{"Cookie", "TARNQUILL_session=nonsense"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = call("POST", "/api/v1/auth/logout", c.headers, "", c.tls);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "{\"ok\":true}\n");
    EXPECT_EQ(resp.headers.get("Set-Cookie"),
              c.tls ? "TARNQUILL_session=; Path=/; Max-Age=0; HttpOnly; Secure"
                    : "TARNQUILL_session=; Path=/; Max-Age=0; HttpOnly");
  }
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {{"Cookie", cookie}}).status, 401);
  // Only the session named by the cookie ends; the admin's other session stays live.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {{"Cookie", other}}).status, 200) << "only the one session ends";
}

// ---- Who am I ----------------------------------------------------------------

TEST_F(AppTest, MeDescribesTheSessionOrTheToken) {
  const std::string cookie = signIn("admin", kAdminPassword);
  // Every answer must carry exactly these eleven keys, whatever the credential, with session set
  // to null rather than left out for tokens.
  const std::vector<std::string> sortedKeys = {"created", "id",    "isAdmin", "mfaSetupRequired", "mustChangePassword",
                                               "name",    "note",  "scope",   "session",          "username",
                                               "version"};
  // Token answers differ from the session's: isAdmin is false, name is the token's, scope follows
  // the token and session is null. The id, username, note and created fields stay the owning
  // user's.
  const struct {
    const char* name;
    Headers headers;
    const char* want;
  } cases[] = {
      {"session",
       {{"Cookie", cookie}},
       R"({"created":"2023-11-14T22:13:20Z","id":"00000001-0000-4000-8000-00009e3779b1","isAdmin":true,
           "mfaSetupRequired":false,"mustChangePassword":false,"name":"admin","note":"first admin","scope":"rw",
           "session":{"started":"2025-12-06T05:46:40Z","ip":"192.0.2.7"},"username":"admin","version":"v0.4.0"})"},
      {"read-write token",
       kRWBearer,
       R"({"created":"2023-11-14T22:13:20Z","id":"00000001-0000-4000-8000-00009e3779b1","isAdmin":false,
           "mfaSetupRequired":false,"mustChangePassword":false,"name":"phone","note":"first admin","scope":"rw",
           "session":null,"username":"admin","version":"v0.4.0"})"},
      {"read-only token",
       kROBearer,
       R"({"created":"2023-11-14T22:13:20Z","id":"00000001-0000-4000-8000-00009e3779b1","isAdmin":false,
           "mfaSetupRequired":false,"mustChangePassword":false,"name":"script","note":"first admin","scope":"ro",
           "session":null,"username":"admin","version":"v0.4.0"})"},
  };
  // The expected bodies embed this ID, so the helper's output is pinned before comparing.
  ASSERT_EQ(fakeID(1), "00000001-0000-4000-8000-00009e3779b1");
  now_ = addDuration(now_, std::chrono::minutes(30));  // the session's start, not the request's time
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = call("GET", "/api/v1/auth/me", c.headers);
    EXPECT_EQ(resp.status, 200);
    const json::value body = parseBody(resp);
    EXPECT_EQ(body, json::parse(c.want));
    EXPECT_EQ(keysOf(body), sortedKeys);
  }
}

// A policy asking for a second factor shows in me, which stays reachable.
TEST_F(AppTest, MeStaysReachableWhenASecondFactorIsRequired) {
  // The admin has no second factor, so requiring one puts the session into the setup-required
  // state.
  update([](Config& c) {
    c.signin.requireMfa = true;
    return Status{};
  });
  const Headers session = {{"Cookie", signIn("admin", kAdminPassword)}};
  http::Response me = call("GET", "/api/v1/auth/me", session);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(parseBody(me).at("mfaSetupRequired"), true);
  http::Response peers = call("GET", "/api/v1/peers", session);
  // Other endpoints refuse the session with a machine-readable code, while me stays at 200 so the
  // interface can show why.
  EXPECT_EQ(peers.status, 403);
  EXPECT_EQ(parseBody(peers).at("code"), "mfa_setup_required");
  // A token is a program, not a person to enrol.
  EXPECT_EQ(call("GET", "/api/v1/peers", kRWBearer).status, 200);
}

// ---- Password change -----------------------------------------------------------

TEST_F(AppTest, PasswordChangeRefusals) {
  const Headers session = {{"Cookie", signIn("admin", kAdminPassword)}};
  // The hash is captured so the end of the test can show that no refusal touched the stored
  // password.
  const std::string hashBefore = user(fakeID(1)).passwordHash;
  const auto body = [](std::string_view current, std::string_view next) {
    return compactJSON(json::object{{"current", current}, {"new", next}});
  };
  // The order of checks shows in the cases. The current password is checked first, even when the
  // new one is also too short. Then comes the same-as-current rule, then the 12-character minimum
  // counted in characters, not bytes. A missing "new" counts as too short.
  const struct {
    const char* name;
    std::string body;
    const char* wantError;
  } cases[] = {
      {"wrong current", body("admin password 2", "a brand new password"), "current password is wrong"},
      {"empty current", body("", "a brand new password"), "current password is wrong"},
      {"wrong current is reported before a short new one", body("nope", "short"), "current password is wrong"},
      {"same password", body(kAdminPassword, kAdminPassword), "choose a password different from the current one"},
      {"11 characters", body(kAdminPassword, "elevenchars"), "password must be at least 12 characters"},
      // 11 code points in 22 bytes: the rule counts characters.
      {"11 accented characters", body(kAdminPassword, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                                      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
       "password must be at least 12 characters"},
      {"missing new", compactJSON(json::object{{"current", kAdminPassword}}),
       "password must be at least 12 characters"},
      {"not an object", "[]", "invalid JSON: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = call("POST", "/api/v1/auth/password", session, c.body);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, fmt::format(R"({{"error":"{}"}})" "\n", c.wantError));
    EXPECT_FALSE(resp.headers.has("Set-Cookie"));
  }
  // After every refusal the hash is unchanged, the session still works and nothing was audited.
  EXPECT_EQ(user(fakeID(1)).passwordHash, hashBefore);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", session).status, 200);
  EXPECT_FALSE(record("password changed").has_value());
}

TEST_F(AppTest, PasswordChangeKeepsThisBrowserAndEndsOtherSessions) {
  constexpr const char* kNewPassword = "a brand new password";
  const std::string mine = signIn("admin", kAdminPassword);
  const std::string other = signIn("admin", kAdminPassword);
  // The clock moves one hour between sign-in and the change.
  now_ = addDuration(now_, std::chrono::hours(1));

  http::Response resp = call("POST", "/api/v1/auth/password", {{"Cookie", mine}},
                             compactJSON(json::object{{"current", kAdminPassword}, {"new", kNewPassword}}));
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"ok\":true}\n");
  const std::string fresh = cookieOf(resp);
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, mine);
  EXPECT_TRUE(resp.headers.get("Set-Cookie").ends_with("; Path=/; Max-Age=7200; HttpOnly; SameSite=Strict"));

  http::Response me = call("GET", "/api/v1/auth/me", {{"Cookie", fresh}});
  ASSERT_EQ(me.status, 200);
  // The fresh session's start is the original sign-in time, the same value the me test shows, not
  // one hour later at the change. The replacement session therefore keeps the old session's start.
  EXPECT_EQ(parseBody(me).at("session").at("started"), "2025-12-06T05:46:40Z");
  // Both old sessions end, including the one that made the change; only the fresh cookie survives.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {{"Cookie", mine}}).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", {{"Cookie", other}}).status, 401);
  // API tokens do not depend on the password.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", kRWBearer).status, 200);

  // The stored hash now verifies the new password, the old one is refused and the new one signs
  // in.
  EXPECT_TRUE(verifyPassword(user(fakeID(1)).passwordHash, kNewPassword));
  EXPECT_EQ(login("admin", kAdminPassword).status, 401);
  EXPECT_EQ(login("admin", kNewPassword).status, 200);

  std::optional<json::object> rec = record("password changed");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->at("audit"), true);
  EXPECT_EQ(rec->at("actor"), "admin");
  EXPECT_EQ(rec->at("remote"), kClient);
}

// The fixture's third user, fakeID(3), must change their password. Until then every other guarded
// endpoint answers 403 with the password_change_required code, while me and the change itself are
// allowed.
TEST_F(AppTest, MustChangePasswordAllowsOnlyMeAndTheChange) {
  const Headers session = {{"Cookie", signIn("carol", kCarolPassword)}};
  http::Response me = call("GET", "/api/v1/auth/me", session);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(parseBody(me).at("mustChangePassword"), true);
  for (const char* target : {"/api/v1/peers", "/api/v1/logs", "/api/v1/users"}) {
    SCOPED_TRACE(target);
    http::Response resp = call("GET", target, session);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, R"({"error":"choose a new password first","code":"password_change_required"})" "\n");
  }

  http::Response changed = call("POST", "/api/v1/auth/password", session,
                                compactJSON(json::object{{"current", kCarolPassword}, {"new", "carol's own choice"}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The change clears the stored flag; me reports false and the fresh cookie reaches guarded
  // endpoints.
  EXPECT_FALSE(user(fakeID(3)).mustChangePassword);
  const Headers fresh = {{"Cookie", cookieOf(changed)}};
  EXPECT_EQ(parseBody(call("GET", "/api/v1/auth/me", fresh)).at("mustChangePassword"), false);
  EXPECT_EQ(call("GET", "/api/v1/peers", fresh).status, 200);
}

// ---- Log viewer ------------------------------------------------------------------

// The viewer's file: 300 records m0..m299, every tenth from 3 a WARN, every
// tenth from 7 an ERROR, the others INFO; every 25th an audit record.
class LogViewerTest : public AppTest {
 protected:
  // Worked values: i=13 gives WARN, i=17 gives ERROR, i=20 gives INFO.
  static std::string level(int i) { return i % 10 == 3 ? "WARN" : i % 10 == 7 ? "ERROR" : "INFO"; }
  // The audited records are m0, m25, and so on up to m275: twelve records.
  static bool audited(int i) { return i % 25 == 0; }

  void SetUp() override {
    // The base SetUp runs first; the file at logPath_ is then overwritten with one compact JSON
    // object per line, all sharing one time.
    AppTest::SetUp();
    std::ofstream out(logPath_);
    for (int i = 0; i < 300; ++i) {
      json::object rec{{"time", "2026-01-01T10:00:00Z"}, {"level", level(i)}, {"msg", fmt::format("m{}", i)}};
      if (audited(i)) {
        rec["audit"] = true;
        rec["actor"] = "admin";
      }
      out << compactJSON(rec, JsonEscape::plain) << '\n';
    }
  }

  // The msgs the viewer should give: newest first, those keep accepts, at most n.
  static std::vector<std::string> want(const std::function<bool(int)>& keep, std::size_t n) {
    std::vector<std::string> out;
    // Walks from m299 down, stopping after n matches. For example, keep=errors with n=2 gives m297
    // then m287.
    for (int i = 299; i >= 0 && out.size() < n; --i) {
      if (keep(i)) out.push_back(fmt::format("m{}", i));
    }
    return out;
  }
};

TEST_F(LogViewerTest, LimitsAndFilters) {
  const auto all = [](int) { return true; };
  static const auto warnUp = [](int i) { return level(i) != "INFO"; };
  const auto errors = [](int i) { return level(i) == "ERROR"; };
  // The limit cases show its rules. A missing, zero, negative, over-2000 or non-numeric value
  // falls back to 200, while 2000 is accepted and so returns all 300 lines. For "12abc" the
  // leading digits give 12. level is case-insensitive, warn keeps WARN and ERROR, and all keeps
  // everything. audit filters only on "1"; "true" and "0" filter nothing.
  const struct {
    const char* query;
    std::function<bool(int)> keep;
    std::size_t n;
  } cases[] = {
      {"", all, 200},
      {"limit=3", all, 3},
      {"limit=1", all, 1},
      {"limit=2000", all, 2000},
      {"limit=0", all, 200},
      {"limit=-5", all, 200},
      {"limit=5000", all, 200},
      {"limit=lots", all, 200},
      {"limit=12abc", all, 12},
      {"level=warn", warnUp, 200},
      {"level=WARN&limit=4", warnUp, 4},
      {"level=error&limit=2", errors, 2},
      {"level=all", all, 200},
      {"audit=1", audited, 200},
      {"audit=true", all, 200},
      {"audit=0", all, 200},
      {"audit=1&level=warn", [](int i) { return audited(i) && warnUp(i); }, 200},
  };
  const Headers session = {{"Cookie", signIn("admin", kAdminPassword)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response resp = call("GET", std::string("/api/v1/logs?") + c.query, session);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
    const json::value body = parseBody(resp);
    std::vector<std::string> msgs;
    for (const json::value& line : body.at("lines").as_array()) {
      // Embedded records, not their text.
      ASSERT_TRUE(line.is_object());
      msgs.emplace_back(line.at("msg").as_string());
    }
    EXPECT_EQ(msgs, want(c.keep, c.n));
  }
  // Records keep their own fields.
  http::Response one = call("GET", "/api/v1/logs?audit=1&limit=1", kROBearer);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(parseBody(one).at("lines").at(0),
            json::parse(R"({"time":"2026-01-01T10:00:00Z","level":"INFO","msg":"m275","audit":true,"actor":"admin"})"));
}

TEST_F(LogViewerTest, MissingFileIsAServerError) {
  fs::remove(logPath_);
  http::Response resp = call("GET", "/api/v1/logs", kRWBearer);
  EXPECT_EQ(resp.status, 500);
  // The 500 carries the path and the system's error text.
  EXPECT_EQ(resp.body, fmt::format(R"({{"error":"open {}: No such file or directory"}})" "\n", logPath_));
}

TEST_F(LogViewerTest, DownloadHandsTheFileToTheServer) {
  // The answer names the file for the server to send; the body stays empty.
  http::Response resp = call("GET", "/api/v1/logs/download", kROBearer);
  EXPECT_EQ(resp.status, 200);
  ASSERT_TRUE(resp.file.has_value());
  EXPECT_EQ(*resp.file, logPath_);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(resp.headers.get("Content-Disposition"), R"(attachment; filename="TARNQUILL.jsonl")");

  http::Response refused = call("GET", "/api/v1/logs/download");
  // Without credentials the guard refuses before any file is attached.
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.file.has_value());
}

// ---- Settings taking effect at run time -------------------------------------

TEST_F(AppTest, ApplyRuntimeSetsTheLogLevelAndTheWritersLimits) {
  const std::string path = dir_ + "/runtime.jsonl";
  // The writer starts with the larger limits (10 per file, 5 backups).
  Result<std::shared_ptr<rotatingWriter>> w = openRotatingWriter(path, 10, 5);
  ASSERT_TRUE(w) << w.error().message();
  // Backups .1 to .5 are pre-created so trimming can be seen.
  for (int n = 1; n <= 5; ++n) std::ofstream(fmt::format("{}.{}", path, n)) << "old\n";
  App app(parts(*w));

  Config cfg = store_->Get();
  // Sets level warn, 1 MiB per file and 2 backups.
  cfg.log = {"warn", 1, 2};
  app.applyRuntime(cfg);
  EXPECT_EQ(logLevel(), kLevelWarn);
  // Backups beyond the new count are removed at once: .1 and .2 stay, .3 to .5 go.
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(fs::exists(fmt::format("{}.{}", path, n)), n <= 2) << n;

  // 1 MiB per file now (10 before): the second record rotates.
  const std::string record(700 * 1024, 'x');
  ASSERT_TRUE((*w)->Write(record));
  // 700 KiB fits under 1 MiB, but a second record would make 1400 KiB. So the first record moves
  // to .1 and the second starts a fresh file, as the two sizes show.
  ASSERT_TRUE((*w)->Write(record));
  EXPECT_EQ(fs::file_size(path), record.size());
  EXPECT_EQ(fs::file_size(path + ".1"), record.size());

  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{
           {"debug", kLevelDebug}, {"error", kLevelError}, {"info", kLevelInfo}}) {
    cfg.log.level = text;
    // Each level text maps to its constant, checked in turn.
    app.applyRuntime(cfg);
    EXPECT_EQ(logLevel(), want) << text;
  }

  // Without a writer only the level changes.
  cfg.log.level = "error";
  // The fixture's own app_ applies the same config; only the level can be observed.
  app_->applyRuntime(cfg);
  EXPECT_EQ(logLevel(), kLevelError);
}

}  // namespace
}  // namespace tq
