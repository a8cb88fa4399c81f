/*
 * Tests the API middleware: the access gates that decide whether a principal may reach a route,
 * the guard that wraps a handler over a real Auth, cross-origin refusal, security headers, the
 * JSON result and error writers, the request body readers and field decoders, and audit log
 * records. Shared helpers build requests with a fixed remote address and principals for a
 * signed-in session or an API token. GuardTest and AuditTest each make a temporary directory in
 * SetUp, holding a config store or a log file, and remove it in TearDown. Most tests run a table
 * of cases under SCOPED_TRACE, so a failing case reports its name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/audit.h"
#include "api/json_io.h"
#include "api/middleware.h"
#include "auth/auth.h"
#include "auth/auth_request.h"
#include "auth/secrets.h"
#include "config/store.h"
#include "logging/log.h"
#include "support/config_fixtures.h"
#include "util/json.h"

namespace tq::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

http::Request request(std::string method, std::string path, const Headers& headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.remoteAddr = "192.0.2.7";
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Every body request is a POST to the peers route. truncated marks a body the server cut at its
// size cap, which the readJSON cases use to tell a complete value from a cut one.
http::Request withBody(std::string body, bool truncated = false) {
  http::Request r = request("POST", "/api/v1/peers");
  r.body = std::move(body);
  r.bodyTruncated = truncated;
  return r;
}

// A principal with session information and the admin flag, scope rw and no TokenID. Every gate
// case that uses it without extra flags passes, admin routes included.
principal session() {
  principal p;
  p.Name = "admin";
  p.UserID = "u1";
  p.Scope = "rw";
  p.IsAdmin = true;
  p.Session = sessionInfo{Time::fromUnix(1765000000), "192.0.2.7"};
  return p;
}

// A principal with a TokenID and no session; its scope decides whether the read-only gate applies.
principal token(std::string scope) {
  principal p;
  p.Name = "script";
  p.UserID = "u1";
  p.Scope = std::move(scope);
  p.TokenID = "t1";
  return p;
}

// ---- The access gates ------------------------------------------------------

TEST(GateFor, GatesAndTheirOrder) {
  // Each variant turns on one flag of a session. both turns on both flags, so the cases can show
  // that the password gate is checked before the MFA gate.
  principal mustChange = session();
  mustChange.MustChangePassword = true;
  principal needsMFA = session();
  needsMFA.MFASetupRequired = true;
  principal both = mustChange;
  both.MFASetupRequired = true;
  // Flags a token never carries, set to show the token gate comes first
  // and the read-only gate last.
  principal oddToken = token("ro");
  oddToken.MustChangePassword = true;
  principal roNeedsMFA = token("ro");
  roNeedsMFA.MFASetupRequired = true;

  // The expected refusals: status, message constant and optional code. Only the password and MFA
  // refusals carry a code, which the client can use to send the user to the right page.
  const gateRefusal notSignedIn{401, kNotSignedIn, {}};
  const gateRefusal tokens{403, kTokensRefused, {}};
  const gateRefusal password{403, kPasswordChangeFirst, "password_change_required"};
  const gateRefusal mfa{403, kMFASetupFirst, "mfa_setup_required"};
  const gateRefusal readOnly{403, kReadOnlyToken, {}};

  // want is empty when the principal passes. adminOnly is true on some passing session cases,
  // which shows that adminOnly only stops tokens.
  struct Case {
    const char* name;
    std::optional<principal> who;
    const char* method;
    const char* path;
    bool adminOnly;
    std::optional<gateRefusal> want;  // nothing: passes
  };
  // The table fixes the gate order: not signed in, token on an admin route, password change, MFA
  // setup, read-only. The read-only gate lets only GET through, so HEAD and OPTIONS are refused as
  // well. The password gate admits exactly /api/v1/auth/me and /api/v1/auth/password. The MFA gate
  // also admits /api/v1/auth/mfa and any path under it, but not /api/v1/mfa.
  const std::vector<Case> cases = {
      {"session passes", session(), "POST", "/api/v1/peers", false, std::nullopt},
      {"session on admin route", session(), "DELETE", "/api/v1/users/x", true, std::nullopt},
      {"nobody", std::nullopt, "GET", "/api/v1/status", false, notSignedIn},
      {"nobody on admin route", std::nullopt, "GET", "/api/v1/users", true, notSignedIn},
      {"rw token on open route", token("rw"), "PATCH", "/api/v1/server", false, std::nullopt},
      {"rw token on admin route", token("rw"), "GET", "/api/v1/users", true, tokens},
      {"ro token on admin route", token("ro"), "POST", "/api/v1/users", true, tokens},
      {"token gate before password gate", oddToken, "GET", "/api/v1/users", true, tokens},
      {"ro token GET", token("ro"), "GET", "/api/v1/peers", false, std::nullopt},
      {"ro token HEAD", token("ro"), "HEAD", "/api/v1/peers", false, readOnly},
      {"ro token POST", token("ro"), "POST", "/api/v1/peers", false, readOnly},
      {"ro token OPTIONS", token("ro"), "OPTIONS", "/api/v1/peers", false, readOnly},
      {"password: me allowed", mustChange, "GET", "/api/v1/auth/me", false, std::nullopt},
      {"password: change allowed", mustChange, "POST", "/api/v1/auth/password", true, std::nullopt},
      {"password: status refused", mustChange, "GET", "/api/v1/status", false, password},
      {"password: mfa refused", mustChange, "GET", "/api/v1/auth/mfa", true, password},
      {"password: exact path only", mustChange, "GET", "/api/v1/auth/me/", false, password},
      {"password: no prefix match", mustChange, "POST", "/api/v1/auth/passwordx", true, password},
      {"mfa: me allowed", needsMFA, "GET", "/api/v1/auth/me", false, std::nullopt},
      {"mfa: password allowed", needsMFA, "POST", "/api/v1/auth/password", true, std::nullopt},
      {"mfa: look-alike outside auth", needsMFA, "GET", "/api/v1/mfa", true, mfa},
      {"mfa: peers refused", needsMFA, "GET", "/api/v1/peers", false, mfa},
      {"mfa: its own root", needsMFA, "GET", "/api/v1/auth/mfa", true, std::nullopt},
      {"mfa: totp setup", needsMFA, "POST", "/api/v1/auth/mfa/totp/setup", true, std::nullopt},
      {"mfa: key rename", needsMFA, "PATCH", "/api/v1/auth/mfa/keys/k1", true, std::nullopt},
      {"both: password first", both, "GET", "/api/v1/status", false, password},
      {"both: mfa path still needs password", both, "POST", "/api/v1/auth/mfa/totp/setup", true, password},
      {"both: me allowed", both, "GET", "/api/v1/auth/me", false, std::nullopt},
      {"mfa gate before read-only gate", roNeedsMFA, "POST", "/api/v1/peers", false, mfa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gateRefusal values are compared field by field through the optional, so a refusal with the
    // right status but the wrong message or code fails.
    EXPECT_EQ(gateFor(c.who, c.method, c.path, c.adminOnly), c.want);
  }
}

// The guard over a real Auth: what reaches the handler and what the caller
// reads.
class GuardTest : public ::testing::Test {
 protected:
  // The raw bearer token. SetUp stores only its hash, so the guard has to hash what the client
  // sends before it can find the token.
  static constexpr const char* kROToken = "wgt_readonlyreadonlyreadonlyreadonlyreadonlyread";

  // mkdtemp fills in the X's in place, so the array must stay writable. The admin user and the ro
  // token are written in one Update before Auth is built over the store, and the session is made
  // after the user exists; NewSession's return value becomes the cookie value.
  void SetUp() override {
    char tmpl[] = "/tmp/tq-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = openStore(dir_ + "/config.json");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    User admin;
    admin.id = testing::fakeID(1);
    admin.username = "admin";
    auto st = store_->Update([&](Config& c) {
      c.users = {admin};
      // Token record: id, name, hash of kROToken, scope "ro", owner admin.id, and a zero Time.
      c.apiTokens = {{testing::fakeID(10), "script", hashToken(kROToken), "ro", admin.id, Time{}}};
      return Status{};
    });
    ASSERT_TRUE(st) << st.error().message();
    auth_ = std::make_unique<Auth>(*store_);
    cookie_ = std::string(kSessionCookie) + "=" + auth_->NewSession(admin, Time::now(), "192.0.2.7");
  }
  // Removes the whole temporary tree, the config file included.
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Auth> auth_;
  std::string cookie_;
};

TEST_F(GuardTest, AnswersRefusalsAndPassesThePrincipal) {
  std::optional<principal> seen;
  // The handler records the principal the guard attached, as who() reads it, and answers 200 so a
  // pass can be told from a refusal.
  auto inner = [&](http::Request& req, http::Response& resp) {
    seen = who(req);
    writeJSON(resp, 200, json::object{{"ok", true}});
  };
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    bool adminOnly;
    int wantStatus;
    const char* wantBody;
    const char* wantName;  // the principal the handler saw; nullptr: not called
  };
  const std::string bearer = std::string("Bearer ") + kROToken;
  // An unknown token is answered exactly like no credentials, with 401. The read-only token passes
  // a GET but is refused on a POST by the read-only gate and on an admin route by the token gate,
  // with different messages.
  const std::vector<Case> cases = {
      {"no credentials", "GET", {}, false, 401, R"({"error":"not signed in"})", nullptr},
      {"unknown token", "GET", {{"Authorization", "Bearer wgt_nope"}}, false, 401,
       R"({"error":"not signed in"})", nullptr},
      {"session", "POST", {{"Cookie", cookie_}}, true, 200, R"({"ok":true})", "admin"},
      {"ro token reads", "GET", {{"Authorization", bearer}}, false, 200, R"({"ok":true})", "script"},
      {"ro token writes", "POST", {{"Authorization", bearer}}, false, 403,
       R"({"error":"this token is read-only"})", nullptr},
      {"token on admin route", "GET", {{"Authorization", bearer}}, true, 403,
       R"({"error":"API tokens cannot do this; sign in to the web interface"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on every case so a principal from an earlier pass cannot make a refused case look as
    // if it reached the handler.
    seen.reset();
    http::Request req = request(c.method, "/api/v1/peers", c.headers);
    http::Response resp;
    // guard returns a new handler, which is called at once.
    guard(*auth_, inner, c.adminOnly)(req, resp);
    EXPECT_EQ(resp.status, c.wantStatus);
    // Guard refusals are JSON like the handler's answer, each ending with a newline, unlike the
    // text/plain refusals of crossOrigin.
    EXPECT_EQ(resp.body, std::string(c.wantBody) + "\n");
    EXPECT_EQ(resp.headers.get("Content-Type"), "application/json; charset=utf-8");
    if (c.wantName == nullptr) {
      EXPECT_FALSE(seen.has_value());
      // On refusal the guard leaves no principal on the request either.
      EXPECT_FALSE(req.principal.has_value());
    } else {
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->Name, c.wantName);
    }
  }
}

// writeError adds the "code" member only when a code is passed; otherwise the body holds only
// "error".
TEST(WriteError, CodeOnlyWhenGiven) {
  http::Response withCode;
  writeError(withCode, 403, kMFASetupFirst, kMFASetupCode);
  EXPECT_EQ(withCode.body, R"({"error":"set up two-step sign-in first","code":"mfa_setup_required"})"
                           "\n");
  http::Response without;
  writeError(without, 404, "no such endpoint");
  EXPECT_EQ(without.body, "{\"error\":\"no such endpoint\"}\n");
}

// who() aborts instead of returning an empty principal; the death test expects the message to
// mention the guard.
TEST(Who, WithoutPrincipalAborts) {
  http::Request req = request("GET", "/api/v1/status");
  EXPECT_DEATH(who(req), "guard");
}

// ---- Cross-origin protection ----------------------------------------------

TEST(CrossOrigin, Decisions) {
  // want is the refusal text, or empty when the request passes.
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    std::optional<std::string_view> want;  // nothing: passes
  };
  const std::vector<Case> cases = {
      {"GET from another site", "GET", {{"Sec-Fetch-Site", "cross-site"}}, std::nullopt},
      {"HEAD from another site", "HEAD", {{"Sec-Fetch-Site", "cross-site"}}, std::nullopt},
      {"OPTIONS from another origin", "OPTIONS", {{"Origin", "https://evil.example"}, {"Host", "vpn"}},
       std::nullopt},
      {"same-origin", "POST", {{"Sec-Fetch-Site", "same-origin"}}, std::nullopt},
      {"none (typed by the user)", "DELETE", {{"Sec-Fetch-Site", "none"}}, std::nullopt},
      {"cross-site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, kCrossOriginFetchSite},
      {"same-site is not same-origin", "PATCH", {{"Sec-Fetch-Site", "same-site"}}, kCrossOriginFetchSite},
      {"fetch-site decides over a matching Origin", "POST",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://vpn:8443"}, {"Host", "vpn:8443"}},
       kCrossOriginFetchSite},
      {"same-origin decides over a foreign Origin", "POST",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}, {"Host", "vpn"}}, std::nullopt},
      {"no headers at all (curl)", "POST", {}, std::nullopt},
      {"Origin matches Host", "POST", {{"Origin", "https://vpn.example.com"}, {"Host", "vpn.example.com"}},
       std::nullopt},
      {"Origin with port matches", "PUT", {{"Origin", "https://vpn:8443"}, {"Host", "vpn:8443"}}, std::nullopt},
      {"port differs", "POST", {{"Origin", "https://vpn:8443"}, {"Host", "vpn"}}, kCrossOriginOrigin},
      {"host differs", "POST", {{"Origin", "https://evil.example"}, {"Host", "vpn.example.com"}},
       kCrossOriginOrigin},
      {"Origin null", "POST", {{"Origin", "null"}, {"Host", "vpn"}}, kCrossOriginOrigin},
      {"empty Origin", "POST", {{"Origin", ""}, {"Host", "vpn"}}, kCrossOriginOrigin},
      {"Origin but no Host", "POST", {{"Origin", "https://vpn"}}, kCrossOriginOrigin},
      {"Host only as prefix", "POST", {{"Origin", "https://vpn.evil"}, {"Host", "vpn"}}, kCrossOriginOrigin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = request(c.method, "/api/v1/peers", c.headers);
    // Checks the decision function directly and then through the wrapper below, so both must agree
    // on every case.
    EXPECT_EQ(crossOriginRefusal(req), c.want);

    bool called = false;
    http::Response resp;
    // The wrapper calls the handler only when there is no refusal. A refusal is a 403 whose body
    // is the message plus a newline, sent as text/plain.
    crossOrigin([&](http::Request&, http::Response&) { called = true; })(req, resp);
    EXPECT_EQ(called, !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(resp.status, 403);
      EXPECT_EQ(resp.body, std::string(*c.want) + "\n");
      EXPECT_TRUE(resp.headers.get("Content-Type").starts_with("text/plain"));
    }
  }
}

// ---- Security headers ------------------------------------------------------

TEST(SecurityHeaders, SetBeforeTheHandlerAndHSTSOnlyOverTLS) {
  // securityHeaders sets its headers before calling the handler: the handler already sees
  // X-Frame-Options DENY. A header the handler removes stays removed, so nothing is added back
  // afterwards. HSTS is sent only when req.tls is set, with max-age 31536000, which is 365 days in
  // seconds.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    http::Request req = request("GET", "/");
    req.tls = tls;
    http::Response resp;
    std::string seenInside;
    securityHeaders([&](http::Request&, http::Response& r) {
      seenInside = r.headers.get("X-Frame-Options");
      r.headers.remove("Content-Security-Policy");  // as the decoy pages do
    })(req, resp);
    EXPECT_EQ(seenInside, "DENY");
    EXPECT_FALSE(resp.headers.has("Content-Security-Policy"));
    EXPECT_EQ(resp.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(resp.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(resp.headers.has("Strict-Transport-Security"), tls);
    if (tls) {
      EXPECT_EQ(resp.headers.get("Strict-Transport-Security"), "max-age=31536000");
    }

    // With a handler that changes nothing, the full default Content-Security-Policy comes through.
    http::Response plain;
    securityHeaders([](http::Request&, http::Response&) {})(req, plain);
    EXPECT_EQ(plain.headers.get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  }
}

// ---- Writing results and errors -------------------------------------------

TEST(WriteJSON, EscapesHTMLAndEndsWithNewline) {
  http::Response resp;
  resp.body = "stale";
  writeJSON(resp, 201, json::object{{"name", "<b>&</b>"}, {"n", 1}});
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "{\"name\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"n\":1}\n");
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
}

// User errors, wrapped or not, become 400 and are not logged. Any other error becomes 500 and is
// logged at ERROR. Wrapping adds its context before the message, as in "create peer: bad name".
// sysError appends the system's text for the number, and the expected body spells that text out.
TEST(WriteErr, UserErrorsAre400AndOthers500AndLogged) {
  struct Case {
    const char* name;
    Error err;
    int wantStatus;
    const char* wantBody;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"user error", userError("no such peer"), 400, R"({"error":"no such peer"})", false},
      {"wrapped user error", userError("bad name").wrap("create peer"), 400,
       R"({"error":"create peer: bad name"})", false},
      {"internal", Error("disk full"), 500, R"({"error":"disk full"})", true},
      {"wrapped internal", sysError("save config", 28), 500,
       R"({"error":"save config: No space left on device"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp;
    ::testing::internal::CaptureStderr();
    writeErr(resp, c.err);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(resp.status, c.wantStatus);
    EXPECT_EQ(resp.body, std::string(c.wantBody) + "\n");
    EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
    if (c.logged) {
      EXPECT_NE(log.find("ERROR request failed err="), std::string::npos) << log;
      EXPECT_NE(log.find(c.err.message()), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// ---- Reading bodies --------------------------------------------------------

TEST(ReadJSON, AcceptsTheFirstValue) {
  // readJSON skips leading blanks and decodes the first complete value, ignoring whatever follows
  // it. A truncated body is accepted when its value ends before the cut.
  struct Case {
    const char* name;
    std::string body;
    bool truncated;
    const char* want;  // compact form of the decoded value
  };
  const std::vector<Case> cases = {
      {"object", R"({"a":[1,2]})", false, R"({"a":[1,2]})"},
      {"blanks around", " \n {\"a\":1} \n", false, R"({"a":1})"},
      {"trailing value ignored", R"({"a":1}{"b":2})", false, R"({"a":1})"},
      {"trailing garbage ignored", R"({"a":1} not json)", false, R"({"a":1})"},
      {"number at the end", "42", false, "42"},
      // The value ends before the server's cut; what followed is ignored.
      {"complete before the cut", R"({"a":1})" + std::string(100, ' '), true, R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = withBody(c.body, c.truncated);
    Result<json::value> v = readJSON(req);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(compactJSON(*v), c.want);
  }
}

// big is longer than kMaxBody, and cut keeps its first kMaxBody bytes, so the text ends inside the
// string value, just as the server would cut it.
TEST(ReadJSON, RefusesAsUserError) {
  // A well-formed value longer than the cap, cut where the server cuts it.
  std::string big = "{\"a\":\"" + std::string(http::kMaxBody, 'x') + "\"}";
  std::string cut = big.substr(0, http::kMaxBody);
  struct Case {
    const char* name;
    std::string body;
    bool truncated;
  };
  // Every refusal is a user error whose message has text after the "invalid JSON: " prefix.
  // "12345" parses but is truncated, so the number might have gone on, and it is refused. One
  // hundred nested arrays exceed readJSON's nesting limit.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"only blanks", "  \n", false},
      {"syntax error", "{\"a\":}", false},
      {"unfinished object", "{\"a\":1", false},
      {"bare word", "hello", false},
      {"cut inside a string", cut, true},
      {"cut after a number", "12345", true},
      {"too deep", std::string(100, '[') + std::string(100, ']'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = withBody(c.body, c.truncated);
    Result<json::value> v = readJSON(req);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().isUser());
    EXPECT_TRUE(v.error().message().starts_with("invalid JSON: ")) << v.error().message();
    EXPECT_GT(v.error().message().size(), std::string_view("invalid JSON: ").size());
  }
}

// decodeFields keeps each present key with its raw value, null included, so a later field() call
// can tell "sent as null" from "not sent".
TEST(DecodeFields, KeepsRawValuesOfPresentKeys) {
  http::Request req = withBody(R"({"name":"x","dns":null,"keepalive":25,"tags":{"a":1}})");
  Result<fieldMap> f = decodeFields(req);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->size(), 4u);
  EXPECT_TRUE(f->at("dns").is_null());  // present with null still counts
  EXPECT_EQ(f->at("keepalive"), json::value(25));
  EXPECT_EQ(compactJSON(f->at("tags")), R"({"a":1})");
  EXPECT_FALSE(f->contains("endpoint"));

  // Any body that is not an object is refused, including an empty body and the literal null.
  for (const char* body : {"[1]", "\"text\"", "null", ""}) {
    SCOPED_TRACE(body);
    http::Request bad = withBody(body);
    Result<fieldMap> r = decodeFields(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isUser());
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }
}

// readTexts returns one text per name, in the order the names were asked for. Keys match ignoring
// the case of ASCII letters only: the long s would fold to s under Unicode case folding but
// matches nothing here. When two spellings appear, the later one wins, and a later null clears the
// text to empty. An absent key gives an empty text. Other members are ignored whatever type they
// hold, and texts are kept exactly as sent.
TEST(ReadTexts, MembersByNameIgnoringCase) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;  // username, password
  };
  const std::vector<Case> cases = {
      {"exact names", R"({"username":"admin","password":"pw"})", {"admin", "pw"}},
      {"order of the keys asked, not of the body", R"({"password":"pw","username":"admin"})", {"admin", "pw"}},
      {"letter case ignored", R"({"USERNAME":"admin","PassWord":"pw"})", {"admin", "pw"}},
      {"the later spelling wins", R"({"username":"a","UserName":"b","password":"c"})", {"b", "c"}},
      {"a later null clears", R"({"username":"a","USERNAME":null})", {"", ""}},
      {"absent", "{}", {"", ""}},
      {"null", R"({"username":null,"password":"pw"})", {"", "pw"}},
      {"other members ignored whatever they hold", R"({"username":"a","remember":true,"n":[1,{}]})", {"a", ""}},
      {"only ASCII letters fold", "{\"u\xc5\xbf" "ername\":\"a\"}", {"", ""}},  // LATIN SMALL LETTER LONG S
      {"texts kept as sent", R"({"username":" Admin ","password":"p\u00e4ss\nword"})",
       {" Admin ", "p\xc3\xa4ss\nword"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = withBody(c.body);
    Result<std::vector<std::string>> got = readTexts(req, {"username", "password"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A non-string value is named by the key asked for, not as it was sent, so PASSWORD is reported as
// password. A non-object body gets "expected an object". All of these are user errors, so writeErr
// answers them with 400.
TEST(ReadTexts, RefusesWhatIsNotAnObjectOfTexts) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // nullptr: any "invalid JSON: ..." text
  };
  const std::vector<Case> cases = {
      {"number", R"({"username":1,"password":"pw"})", "invalid JSON: username: expected a string"},
      {"boolean", R"({"username":"a","password":false})", "invalid JSON: password: expected a string"},
      {"object", R"({"password":{"text":"pw"}})", "invalid JSON: password: expected a string"},
      {"named as asked, not as sent", R"({"PASSWORD":5})", "invalid JSON: password: expected a string"},
      {"array body", R"(["admin","pw"])", "invalid JSON: expected an object"},
      {"string body", R"("admin")", "invalid JSON: expected an object"},
      {"null body", "null", "invalid JSON: expected an object"},
      {"empty body", "", nullptr},
      {"syntax error", "{username:admin}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = withBody(c.body);
    Result<std::vector<std::string>> got = readTexts(req, {"username", "password"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isUser());
    if (c.want != nullptr) {
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      EXPECT_TRUE(got.error().message().starts_with("invalid JSON: ")) << got.error().message();
    }
    http::Response resp;
    writeErr(resp, got.error());
    EXPECT_EQ(resp.status, 400);
  }
}

// The status field() returns is checked first; the target is read only after it succeeds.
TEST(Field, PartialUpdates) {
  http::Request req = withBody(
      R"({"name":"laptop","keepalive":25,"dns":null,"mtu":null,"port":"51820","tags":["a","b"],"enabled":1})");
  Result<fieldMap> f = decodeFields(req);
  ASSERT_TRUE(f) << f.error().message();

  // Present keys are decoded.
  std::string name = "old";
  ASSERT_TRUE(field(*f, "name", name));
  EXPECT_EQ(name, "laptop");
  std::optional<int64_t> keepalive;
  ASSERT_TRUE(field(*f, "keepalive", keepalive));
  EXPECT_EQ(keepalive, 25);
  std::vector<std::string> tags;
  ASSERT_TRUE(field(*f, "tags", tags));
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));

  // Absent keys leave the target alone, optional or not.
  std::string endpoint = "kept";
  ASSERT_TRUE(field(*f, "endpoint", endpoint));
  EXPECT_EQ(endpoint, "kept");
  std::optional<int64_t> absentOpt = 7;
  // Key lookup is exact: "Keepalive" does not find "keepalive", so the target keeps its 7.
  ASSERT_TRUE(field(*f, "Keepalive", absentOpt));  // keys match exactly
  EXPECT_EQ(absentOpt, 7);

  // null resets an optional and leaves anything else as it was.
  std::optional<std::vector<std::string>> dns = std::vector<std::string>{"1.1.1.1"};
  ASSERT_TRUE(field(*f, "dns", dns));
  EXPECT_FALSE(dns.has_value());
  // A null on a non-optional target leaves its value alone, as here mtu keeps 1420.
  int64_t mtu = 1420;
  ASSERT_TRUE(field(*f, "mtu", mtu));
  EXPECT_EQ(mtu, 1420);

  // The wrong type is the caller's error, named by the key; the target stays.
  struct Wrong {
    const char* key;
    std::function<Status()> decode;
    std::function<bool()> unchanged;
  };
  int64_t port = 1;
  std::optional<int64_t> portOpt = 2;
  std::string text = "t";
  bool enabled = false;
  // None of these is converted: the text "51820" is not read as an integer, 25 is not read as
  // text, 1 is not read as a boolean, and an array is not read as text.
  const std::vector<Wrong> wrong = {
      {"port", [&] { return field(*f, "port", port); }, [&] { return port == 1; }},
      {"port", [&] { return field(*f, "port", portOpt); }, [&] { return portOpt == 2; }},
      {"keepalive", [&] { return field(*f, "keepalive", text); }, [&] { return text == "t"; }},
      {"enabled", [&] { return field(*f, "enabled", enabled); }, [&] { return !enabled; }},
      {"tags", [&] { return field(*f, "tags", text); }, [&] { return text == "t"; }},
  };
  for (const Wrong& w : wrong) {
    SCOPED_TRACE(w.key);
    Status st = w.decode();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isUser());
    // The message must start with the key and ": " and carry more text after it.
    EXPECT_TRUE(st.error().message().starts_with(std::string(w.key) + ": ")) << st.error().message();
    EXPECT_GT(st.error().message().size(), std::string_view(w.key).size() + 2);
    EXPECT_TRUE(w.unchanged());
  }
}

// Keys are sorted by bytes: the empty key first, "C" before "a", and "a" before "aa". Values are
// escaped as in writeJSON, and the array keeps its element order.
TEST(WriteMap, KeysInAscendingOrder) {
  http::Response resp;
  resp.body = "stale";
  writeMap(resp, 201,
           json::object{{"ticket", "t"}, {"b", 1}, {"a", json::object{{"k", 1}}}, {"C", "<x>"}, {"aa", true}, {"", 0},
                        {"methods", json::array{"totp", "key"}}});
  EXPECT_EQ(resp.status, 201);
  // Byte order: upper case before lower case, a prefix before its extensions;
  // array elements keep their order.
  EXPECT_EQ(resp.body,
            R"({"":0,"C":"\u003cx\u003e","a":{"k":1},"aa":true,"b":1,"methods":["totp","key"],"ticket":"t"})"
            "\n");
  EXPECT_EQ(resp.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");

  http::Response empty;
  writeMap(empty, 200, json::object{});
  EXPECT_EQ(empty.body, "{}\n");
}

// ---- Audit records -----------------------------------------------------------

class AuditTest : public ::testing::Test {
 protected:
  // Points logging at a file in the temporary directory with threshold info. writer_ keeps the
  // returned writer alive for the length of the test.
  void SetUp() override {
    char tmpl[] = "/tmp/tq-audit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Result<std::shared_ptr<rotatingWriter>> w = setupLogging(dir_ + "/TARNQUILL.jsonl", "info", 1, 2);
    ASSERT_TRUE(w) << w.error().message();
    writer_ = *w;
  }
  // Switches logging back to standard error and the threshold back to info before the directory is
  // removed, so later tests neither write into a deleted file nor inherit a raised threshold.
  void TearDown() override {
    useStderrLogging();
    setLogLevel(kLevelInfo);
    fs::remove_all(dir_);
  }

  // The records written so far.
  std::vector<json::object> records() const {
    // Reads the whole file again on each call and parses one JSON object per line.
    std::ifstream in(dir_ + "/TARNQUILL.jsonl");
    std::vector<json::object> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }

  // boost::json::object keeps members in insertion order, so this list shows the order in which
  // the record was written.
  static std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
  }

  std::string dir_;
  std::shared_ptr<rotatingWriter> writer_;
};

TEST_F(AuditTest, AuditAttributesComeFirst) {
  // Records default to INFO. Passing kLevelWarn writes WARN, and an empty attribute list gives a
  // record with only the fixed keys.
  auditAs("admin", "192.0.2.7", "peer created", {{"peer", "laptop"}, {"n", 3}});
  auditAs("admin", "192.0.2.7", "login refused", {}, kLevelWarn);

  const std::vector<json::object> recs = records();
  ASSERT_EQ(recs.size(), 2u);
  // The fixed keys come first (time, level, msg), then audit, actor and remote, then the caller's
  // attributes in the order given.
  EXPECT_EQ(keys(recs[0]),
            (std::vector<std::string>{"time", "level", "msg", "audit", "actor", "remote", "peer", "n"}));
  EXPECT_EQ(recs[0].at("level"), "INFO");
  EXPECT_EQ(recs[0].at("msg"), "peer created");
  EXPECT_EQ(recs[0].at("audit"), true);
  EXPECT_EQ(recs[0].at("actor"), "admin");
  EXPECT_EQ(recs[0].at("remote"), "192.0.2.7");
  EXPECT_EQ(recs[0].at("peer"), "laptop");
  EXPECT_EQ(recs[0].at("n"), 3);
  EXPECT_EQ(keys(recs[1]), (std::vector<std::string>{"time", "level", "msg", "audit", "actor", "remote"}));
  EXPECT_EQ(recs[1].at("level"), "WARN");
}

TEST_F(AuditTest, GuardedRequestsNameThePrincipal) {
  http::Request req = request("POST", "/api/v1/peers");  // from 192.0.2.7
  principal p = token("rw");
  // audit() takes the actor from the principal's Name and the remote from its RemoteIP, not from
  // req.remoteAddr, so a proxy's client is what gets recorded.
  p.RemoteIP = "198.51.100.4";  // what Auth made of the connection (a proxy's client)
  req.principal = p;
  audit(req, "peer deleted", {{"peer", "laptop"}});

  const std::vector<json::object> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(keys(recs[0]), (std::vector<std::string>{"time", "level", "msg", "audit", "actor", "remote", "peer"}));
  EXPECT_EQ(recs[0].at("actor"), "script");
  EXPECT_EQ(recs[0].at("remote"), "198.51.100.4");
}

// Audit records obey the log threshold like any other record: at warn the two info records are
// dropped and only the warning is written.
TEST_F(AuditTest, TheThresholdApplies) {
  setLogLevel(kLevelWarn);
  auditAs("admin", "192.0.2.7", "login");
  http::Request req = request("POST", "/api/v1/peers");
  req.principal = session();
  audit(req, "peer created");
  EXPECT_TRUE(records().empty());
  auditAs("admin", "192.0.2.7", "login failed", {}, kLevelWarn);
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace tq::api
