// Signing in and out, who am I, and the password change.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/app.h"
#include "api/audit.h"
#include "api/json_io.h"
#include "api/middleware.h"
#include "auth/auth_request.h"
#include "auth/secrets.h"
#include "logging/log.h"
#include "util/product.h"

namespace tq {

namespace json = boost::json;

namespace {

constexpr std::string_view kCurrentPasswordWrong = "current password is wrong";
constexpr std::string_view kSamePassword = "choose a password different from the current one";

// The second steps a user can take after a correct password, in the order
// the sign-in page offers them.
json::array secondFactorMethods(const std::optional<User>& user) {
  json::array methods;
  if (!user || !user->mfa) return methods;
  if (!user->mfa->keys.empty()) methods.emplace_back("key");
  if (!user->mfa->totpSecret.empty()) methods.emplace_back("totp");
  if (!user->mfa->recoveryCodes.empty()) methods.emplace_back("recovery");
  return methods;
}

// A user name as the log records it: a client may send a megabyte of
// "name" with every failed sign-in, so the record keeps only the start
// (cut on a character boundary; real names are at most 32 characters).
std::string loggedName(std::string_view name) {
  constexpr std::size_t kMax = 64;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "…";
}

}  // namespace

void App::setSessionCookie(http::Response& resp, const http::Request& req, std::string_view token) {
  resp.headers.add("Set-Cookie", sessionCookie(token, req.tls, p_.store->Get().web.sessionHours));
}

void App::login(http::Request& req, http::Response& resp) {
  Result<std::vector<std::string>> body = api::readTexts(req, {"username", "password"});
  if (!body) return api::writeErr(resp, body.error());
  const std::string& username = (*body)[0];
  const std::string& password = (*body)[1];
  const std::string client = Auth::remoteIP(req);

  Result<loginResult> result = p_.auth->Login(username, password, client);
  if (!result) {
    const Error& err = result.error();
    logWarn("login failed", {{"user", loggedName(username)}, {"remote", client}, {"reason", err}});
    const int status = isTooManyFailed(err) || isTooManySignIns(err) ? 429 : 401;
    return api::writeError(resp, status, err.message());
  }
  if (!result->ticket.empty()) {
    const auto [userID, user] = p_.auth->ticketUserID(result->ticket);
    return api::writeMap(resp, 200,
                         json::object{{"mfa", true}, {"ticket", result->ticket}, {"methods", secondFactorMethods(user)}});
  }
  setSessionCookie(resp, req, result->session);
  api::auditAs(loggedName(username), client, "login");
  api::writeOK(resp);
}

void App::logout(http::Request& req, http::Response& resp) {
  if (std::optional<std::string> token = sessionCookieValue(req)) p_.auth->Logout(*token);
  resp.headers.add("Set-Cookie", clearSessionCookie(req.tls));
  api::writeOK(resp);
}

void App::signInOptions(http::Request& /*req*/, http::Response& resp) {
  // Passkeys cannot be registered in this version, so none can sign in.
  api::writeMap(resp, 200, json::object{{"passkeys", false}});
}

void App::me(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  json::object out{
      {"id", p.UserID},
      {"name", p.Name},
      {"isAdmin", p.IsAdmin},
      {"scope", p.Scope},
      {"mustChangePassword", p.MustChangePassword},
      {"mfaSetupRequired", p.MFASetupRequired},
      {"version", kVersion},
  };
  if (p.Session) {
    out["session"] = json::object{{"started", p.Session->Started.rfc3339()}, {"ip", p.Session->IP}};
  } else {
    out["session"] = nullptr;
  }
  const Config cfg = p_.store->Get();
  if (const User* u = userByID(cfg, p.UserID)) {
    out["username"] = u->username;
    out["note"] = u->note;
    out["created"] = u->created.rfc3339();
  }
  api::writeMap(resp, 200, std::move(out));
}

void App::changePassword(http::Request& req, http::Response& resp) {
  Result<std::vector<std::string>> body = api::readTexts(req, {"current", "new"});
  if (!body) return api::writeErr(resp, body.error());
  const std::string& current = (*body)[0];
  const std::string& next = (*body)[1];
  const principal& p = api::who(req);

  {
    const Config cfg = p_.store->Get();
    const User* u = userByID(cfg, p.UserID);
    // Not throttled: only a signed-in browser gets here.
    if (u == nullptr || !verifyPassword(u->passwordHash, current)) {
      return api::writeErr(resp, userError(std::string(kCurrentPasswordWrong)));
    }
  }
  if (next == current) return api::writeErr(resp, userError(std::string(kSamePassword)));
  if (Status rule = checkPasswordRule(next); !rule) return api::writeErr(resp, rule.error());
  Result<std::string> hash = hashPassword(next);
  if (!hash) return api::writeErr(resp, hash.error());

  User updated;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    for (User& u : cfg.users) {
      if (u.id != p.UserID) continue;
      u.passwordHash = *hash;
      u.mustChangePassword = false;
      updated = u;
      return {};
    }
    return fail(api::noSuchUser());
  });
  if (!saved) return api::writeErr(resp, saved.error());

  if (std::optional<std::string> old = sessionCookieValue(req)) p_.auth->Logout(*old);
  // This browser stays signed in: its new session keeps the old one's
  // start and address. Every other session of the user carries the old
  // password's stamp and ends at its next use.
  const sessionInfo keep = p.Session ? *p.Session : sessionInfo{p_.auth->now(), Auth::remoteIP(req)};
  setSessionCookie(resp, req, p_.auth->NewSession(updated, keep.Started, keep.IP));
  api::audit(req, "password changed");
  api::writeOK(resp);
}

}  // namespace tq
