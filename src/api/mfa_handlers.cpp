// Second factors: the authenticator-code and recovery-code sign-in steps,
// and the signed-in user's own authenticator app and recovery codes.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/app.h"
#include "api/audit.h"
#include "api/json_io.h"
#include "api/middleware.h"
#include "api/qr.h"
#include "auth/mfa_rules.h"
#include "auth/recovery.h"
#include "auth/totp.h"
#include "logging/log.h"
#include "util/codec.h"

namespace tq {

namespace json = boost::json;

namespace {

// These texts reach the client as error messages.
constexpr std::string_view kWrongCode = "wrong code";
constexpr std::string_view kWrongRecoveryCode = "wrong or used recovery code";
constexpr std::string_view kStartSetupAgain = "start the setup again";
constexpr std::string_view kWrongSetupCode = "wrong code; check the time on your phone and try the next one";
constexpr std::string_view kNoApp = "no authenticator app is set up";
constexpr std::string_view kTurnOnFirst = "turn on two-step sign-in first";

// A zero time is written as JSON null instead of a timestamp.
json::value timeOrNull(const Time& t) { return t.isZero() ? json::value(nullptr) : json::value(t.rfc3339()); }

json::array codesJSON(const std::vector<std::string>& codes) {
  json::array out;
  for (const std::string& c : codes) out.emplace_back(c);
  return out;
}

}  // namespace

void App::signInFailed(http::Response& resp, const Error& err) {
  // A too-many-failures error gives 429; every other sign-in failure gives 401.
  api::writeError(resp, isTooManyFailed(err) ? 429 : 401, err.message());
}

void App::signedIn(http::Response& resp, const http::Request& req, const User& user, std::string_view method) {
  const std::string client = Auth::remoteIP(req);
  setSessionCookie(resp, req, p_.auth->finishSignIn(user, client));
  api::auditAs(user.username, client, "login", {{"method", method}});
  api::writeOK(resp);
}

void App::loginTOTP(http::Request& req, http::Response& resp) {
  Result<std::vector<std::string>> body = api::readTexts(req, {"ticket", "code"});
  if (!body) return api::writeErr(resp, body.error());
  const std::string& ticket = (*body)[0];
  const std::string& code = (*body)[1];
  const std::string client = Auth::remoteIP(req);

  auto found = p_.auth->ticketUser(ticket, client);
  if (!found) return signInFailed(resp, found.error());
  const User& user = found->second;
  // A user with no app, or an empty secret, takes the same failure path as a wrong code, so the
  // answer does not reveal whether an app is set up.
  if (user.mfa && !user.mfa->totpSecret.empty() && p_.auth->useTOTP(user.id, user.mfa->totpSecret, code)) {
    // The ticket is dropped only on success, so one ticket cannot sign in twice.
    p_.auth->dropTicket(ticket);
    return signedIn(resp, req, user, "totp");
  }
  // The failure is counted against this ticket and client before the 401 or 429 is written.
  p_.auth->ticketFailed(ticket, client);
  logWarn("login failed", {{"user", user.username}, {"remote", client}, {"reason", "wrong authenticator code"}});
  signInFailed(resp, userError(std::string(kWrongCode)));
}

void App::loginRecovery(http::Request& req, http::Response& resp) {
  Result<std::vector<std::string>> body = api::readTexts(req, {"ticket", "code"});
  if (!body) return api::writeErr(resp, body.error());
  const std::string& ticket = (*body)[0];
  const std::string client = Auth::remoteIP(req);

  auto found = p_.auth->ticketUser(ticket, client);
  if (!found) return signInFailed(resp, found.error());
  // The code is hashed before the update so that the comparison inside it only ever sees digests.
  const std::string digest = hashRecovery((*body)[1]);

  bool matched = false;
  std::size_t left = 0;
  // A copy of the user, overwritten inside the update so that signedIn receives the record as it
  // is after the code was removed.
  User user = found->second;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    User* u = userByID(cfg, user.id);
    // A user who has since been deleted or has no second factor gets the same answer as a wrong
    // code.
    if (u == nullptr || !u->mfa) return fail(userError(std::string(kWrongRecoveryCode)));
    auto& codes = u->mfa->recoveryCodes;
    // Every stored digest is compared, so the time taken does not tell
    // which position matched.
    auto match = codes.end();
    for (auto it = codes.begin(); it != codes.end(); ++it) {
      // Only the first matching position is kept, even if a digest is stored twice.
      if (constantTimeEqual(*it, digest) && match == codes.end()) match = it;
    }
    if (match == codes.end()) return fail(userError(std::string(kWrongRecoveryCode)));
    // Erasing the digest makes each recovery code usable once.
    codes.erase(match);
    matched = true;
    left = codes.size();
    user = *u;
    return {};
  });
  // matched stays false for every refusal inside the update; a store failure after a successful
  // match reaches the writeErr below instead.
  if (!matched) {
    p_.auth->ticketFailed(ticket, client);
    logWarn("login failed", {{"user", user.username}, {"remote", client}, {"reason", "wrong recovery code"}});
    return signInFailed(resp, userError(std::string(kWrongRecoveryCode)));
  }
  // The code counts as used only once the file says so.
  if (!saved) return api::writeErr(resp, saved.error());
  p_.auth->dropTicket(ticket);
  api::auditAs(user.username, client, "recovery code used", {{"left", left}});
  signedIn(resp, req, user, "recovery code");
}

void App::mfaStatus(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  Config cfg = p_.store->Get();
  const User* u = userByID(cfg, p.UserID);
  if (u == nullptr) return api::writeErr(resp, api::noSuchUser());
  json::array keys;
  if (u->mfa) {
    for (const MFAKey& k : u->mfa->keys) {
      keys.push_back(json::object{
          {"id", k.id}, {"name", k.name}, {"created", k.created.rfc3339()}, {"lastUsed", timeOrNull(k.lastUsed)}});
    }
  }
  // totp is true only when a second-factor record exists and its secret is not empty.
  const bool totp = u->mfa && !u->mfa->totpSecret.empty();
  json::object out;
  out["totp"] = totp;
  // Without an app, totpAdded is null even if a stale time is stored.
  out["totpAdded"] = totp ? timeOrNull(u->mfa->totpAdded) : json::value(nullptr);
  out["keys"] = std::move(keys);
  // Counts the stored digests that remain; 0 when the user has no second-factor record.
  out["recoveryLeft"] = u->mfa ? u->mfa->recoveryCodes.size() : 0;
  // Passkeys cannot be registered in this version.
  out["keysAvailable"] = false;
  out["required"] = cfg.signin.requireMfa;
  api::writeJSON(resp, 200, out);
}

void App::totpSetup(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  Result<std::string> secret = newTOTPSecret();
  if (!secret) return api::writeErr(resp, secret.error());
  // The secret is held by auth as pending; nothing reaches the configuration until totpConfirm
  // succeeds.
  p_.auth->setPendingTOTP(p.UserID, *secret);
  Config cfg = p_.store->Get();
  const User* u = userByID(cfg, p.UserID);
  if (u == nullptr) return api::writeErr(resp, api::noSuchUser());
  const std::string uri = totpURI(*secret, u->username);
  Result<std::string> qr = qrDataURL(uri);
  if (!qr) return api::writeErr(resp, qr.error());
  api::writeMap(resp, 200, json::object{{"secret", *secret}, {"uri", uri}, {"qr", *qr}});
}

void App::totpConfirm(http::Request& req, http::Response& resp) {
  Result<std::vector<std::string>> body = api::readTexts(req, {"code"});
  if (!body) return api::writeErr(resp, body.error());
  const principal& p = api::who(req);
  std::optional<std::string> pending = p_.auth->pendingTOTP(p.UserID);
  if (!pending) return api::writeErr(resp, userError(std::string(kStartSetupAgain)));
  // The code is checked against the pending secret, not against any app already saved.
  if (!p_.auth->useTOTP(p.UserID, *pending, (*body)[0])) {
    return api::writeErr(resp, userError(std::string(kWrongSetupCode)));
  }
  std::optional<std::vector<std::string>> codes;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    User* u = userByID(cfg, p.UserID);
    if (u == nullptr) return fail(api::noSuchUser());
    if (!u->mfa) u->mfa.emplace();
    u->mfa->totpSecret = *pending;
    u->mfa->totpAdded = p_.auth->now();
    // recoveryCodes in the answer is null when addFirstCodes hands back no codes.
    auto first = addFirstCodes(*u);
    if (!first) return fail(first.error());
    codes = std::move(*first);
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  // The pending secret is dropped only after a successful save, so a failed save can be confirmed
  // again.
  p_.auth->dropPendingTOTP(p.UserID);
  api::audit(req, "authenticator app added");
  api::writeMap(resp, 200,
                json::object{{"ok", true}, {"recoveryCodes", codes ? json::value(codesJSON(*codes)) : nullptr}});
}

void App::totpRemove(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    User* u = userByID(cfg, p.UserID);
    if (u == nullptr) return fail(api::noSuchUser());
    if (!u->mfa || u->mfa->totpSecret.empty()) return fail(userError(std::string(kNoApp)));
    u->mfa->totpSecret.clear();
    u->mfa->totpAdded = Time{};
    // The update's result is lastMethodCheck's status, and an error there is answered through
    // writeErr below.
    return lastMethodCheck(cfg, *u);
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "authenticator app removed");
  api::writeOK(resp);
}

void App::newRecoveryCodesHandler(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  std::vector<std::string> codes;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    User* u = userByID(cfg, p.UserID);
    if (u == nullptr) return fail(api::noSuchUser());
    // Codes can only be replaced for a user who already has a second factor.
    if (!hasMFA(*u)) return fail(userError(std::string(kTurnOnFirst)));
    Result<recoveryCodes> made = newRecoveryCodes();
    if (!made) return fail(made.error());
    // Only the digests are stored; the plain codes appear once, in this answer.
    u->mfa->recoveryCodes = std::move(made->digests);
    codes = std::move(made->codes);
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "recovery codes replaced");
  api::writeMap(resp, 200, json::object{{"recoveryCodes", codesJSON(codes)}});
}

}  // namespace tq
