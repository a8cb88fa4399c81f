// Administration of user accounts and API tokens. Every account is an
// administrator; these endpoints are open to browser sessions only.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/app.h"
#include "api/audit.h"
#include "api/json_io.h"
#include "api/middleware.h"
#include "api/qr.h"
#include "auth/secrets.h"
#include "util/json.h"
#include "util/random.h"
#include "util/strings.h"

namespace tq {

namespace json = boost::json;

namespace {

// Texts of the user errors these handlers answer with.
constexpr std::string_view kNoSuchToken = "no such token";
constexpr std::string_view kOwnPassword = "change your own password under My account";
constexpr std::string_view kDeleteSelf = "you cannot delete yourself";
constexpr std::string_view kOwnMFA = "manage your own two-step sign-in under My account";
constexpr std::string_view kTokenName = "token name must be 1–64 characters";
// Compared against std::string::size(), which counts bytes, not characters. A name of 40 two-byte
// characters is 80 bytes and is refused.
constexpr std::size_t kMaxTokenName = 64;
// Random part of a new API token's text. The full text is kTokenPrefix followed by
// randomString(kTokenBytes).
constexpr std::size_t kTokenBytes = 32;

// Another user (not exceptID) already has name, ignoring case.
Status nameFree(const Config& cfg, std::string_view name, std::string_view exceptID) {
  // Reports the first clash as a bad request. patchUser passes the edited user's own ID, so a user
  // may change only the case of their own name: renaming "Alice" to "alice" passes for Alice but
  // fails for anyone else.
  for (const User& u : cfg.users) {
    if (u.id != exceptID && equalFold(u.username, name)) return fail(badRequest("username {} is taken", quote(name)));
  }
  return {};
}

json::value useJSON(const std::optional<tokenUse>& use) {
  // null when Auth holds no record, which is also the case after every restart, because Auth keeps
  // these records only in memory.
  if (!use) return nullptr;
  return json::object{{"at", use->At.rfc3339()}, {"ip", use->IP}};
}

// tokens counts this user's API tokens by scanning every token. mfa.totp is true only with a
// non-empty secret, and passkeys is 0 without any MFA data. "you" marks the caller's own account.
json::object userView(const Config& cfg, const User& u, std::string_view me, Auth& auth) {
  int64_t tokens = 0;
  for (const APIToken& t : cfg.apiTokens) tokens += t.userId == u.id ? 1 : 0;
  json::object mfa{{"totp", u.mfa && !u.mfa->totpSecret.empty()},
                   {"passkeys", u.mfa ? static_cast<int64_t>(u.mfa->keys.size()) : 0}};
  return json::object{
      {"id", u.id},
      {"username", u.username},
      {"note", u.note},
      {"mustChangePassword", u.mustChangePassword},
      {"created", u.created.rfc3339()},
      {"lastLogin", useJSON(auth.LastLogin(u.id))},
      {"tokens", tokens},
      {"you", u.id == me},
      {"mfa", std::move(mfa)},
  };
}

json::object tokenView(const Config& cfg, const APIToken& t, Auth& auth) {
  // Stays empty when no user has the token's userId. If several users matched, the loop would keep
  // the last one.
  std::string owner;
  for (const User& u : cfg.users) {
    if (u.id == t.userId) owner = u.username;
  }
  return json::object{
      {"id", t.id},           {"name", t.name},           {"scope", t.scope},
      {"owner", owner},       {"ownerId", t.userId},      {"created", t.created.rfc3339()},
      {"lastUsed", useJSON(auth.TokenUse(t.id))},
  };
}

}  // namespace

void App::listUsers(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  // A copy of the configuration, so every view in the list comes from the same state.
  const Config cfg = p_.store->Get();
  json::array users;
  for (const User& u : cfg.users) users.push_back(userView(cfg, u, p.UserID, *p_.auth));
  api::writeMap(resp, 200, json::object{{"users", std::move(users)}});
}

void App::createUser(http::Request& req, http::Response& resp) {
  Result<json::object> body = api::readObject(req);
  if (!body) return api::writeErr(resp, body.error());
  Result<std::string> username = api::textMember(*body, "username");
  Result<std::string> note = api::textMember(*body, "note");
  Result<std::string> password = api::textMember(*body, "password");
  Result<std::optional<bool>> mustChange = api::boolMember(*body, "mustChangePassword");
  // All four members are decoded before any check. The first error in the order username, note,
  // password, mustChangePassword is the one reported.
  for (const Error* e : {username ? nullptr : &username.error(), note ? nullptr : &note.error(),
                         password ? nullptr : &password.error(), mustChange ? nullptr : &mustChange.error()}) {
    if (e != nullptr) return api::writeErr(resp, *e);
  }
  // Hashing happens before the store update, so a password newPasswordHash refuses never reaches
  // the configuration.
  Result<std::string> hash = newPasswordHash(*password);
  if (!hash) return api::writeErr(resp, hash.error());

  User user;
  user.id = newID();
  user.username = std::string(trimSpace(*username));
  user.note = std::string(trimSpace(*note));
  user.passwordHash = std::move(*hash);
  // An absent mustChangePassword means true: a new account must choose its own password unless the
  // request says otherwise.
  user.mustChangePassword = mustChange->value_or(true);
  user.created = p_.auth->now();
  Config after;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    // The name is checked against the configuration the update callback receives, not an earlier
    // snapshot. after keeps that state for the response's token count.
    if (Status free = nameFree(cfg, user.username, {}); !free) return free;
    cfg.users.push_back(user);
    after = cfg;
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "user created", {{"user", user.username}, {"mustChangePassword", user.mustChangePassword}});
  const principal& p = api::who(req);
  api::writeMap(resp, 201, json::object{{"user", userView(after, user, p.UserID, *p_.auth)}});
}

void App::patchUser(http::Request& req, http::Response& resp) {
  Result<api::fieldMap> fields = api::decodeFields(req);
  if (!fields) return api::writeErr(resp, fields.error());
  const std::string id = req.params["id"];
  std::vector<std::string> applied;
  User updated;
  Config after;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    User* u = userByID(cfg, id);
    if (u == nullptr) return fail(api::noSuchUser());
    // Emptied at the start of the callback, so applied names only the fields set in the run that
    // returned.
    applied.clear();
    // Fields absent from the request keep their stored values. A decode error returns its status
    // from the callback, and nothing is audited or answered with 200.
    if (fields->contains("username")) {
      if (Status s = api::field(*fields, "username", u->username); !s) return s;
      applied.emplace_back("username");
    }
    if (fields->contains("note")) {
      if (Status s = api::field(*fields, "note", u->note); !s) return s;
      applied.emplace_back("note");
    }
    if (fields->contains("mustChangePassword")) {
      if (Status s = api::field(*fields, "mustChangePassword", u->mustChangePassword); !s) return s;
      applied.emplace_back("mustChangePassword");
    }
    // Trimming runs after decoding and even when the field was not sent. For example, " bob "
    // becomes "bob" before the name clash check.
    u->username = std::string(trimSpace(u->username));
    u->note = std::string(trimSpace(u->note));
    if (Status free = nameFree(cfg, u->username, u->id); !free) return free;
    // Copies taken inside the callback, so the audit entry and the response show the saved state.
    updated = *u;
    after = cfg;
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "user updated", {{"user", updated.username}, {"fields", applied}});
  const principal& p = api::who(req);
  api::writeMap(resp, 200, json::object{{"user", userView(after, updated, p.UserID, *p_.auth)}});
}

void App::resetPassword(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  const std::string id = req.params["id"];
  // The caller's own account is refused before the body is read; that path lives under My account.
  if (id == p.UserID) return api::writeErr(resp, userError(std::string(kOwnPassword)));
  Result<json::object> body = api::readObject(req);
  if (!body) return api::writeErr(resp, body.error());
  Result<std::string> password = api::textMember(*body, "password");
  if (!password) return api::writeErr(resp, password.error());
  Result<std::optional<bool>> mustChange = api::boolMember(*body, "mustChangePassword");
  if (!mustChange) return api::writeErr(resp, mustChange.error());
  Result<std::string> hash = newPasswordHash(*password);
  if (!hash) return api::writeErr(resp, hash.error());
  const bool flag = mustChange->value_or(true);
  std::string name;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    User* u = userByID(cfg, id);
    if (u == nullptr) return fail(api::noSuchUser());
    // Replacing the hash also ends the user's browser sessions. Authenticate compares each
    // session's stamp with the current hash and drops a session on mismatch.
    u->passwordHash = *hash;
    u->mustChangePassword = flag;
    name = u->username;
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "user password reset", {{"user", name}, {"mustChangePassword", flag}});
  api::writeOK(resp);
}

void App::deleteUser(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  const std::string id = req.params["id"];
  // Deleting oneself is refused before touching the store.
  if (id == p.UserID) return api::writeErr(resp, userError(std::string(kDeleteSelf)));
  std::string name;
  int64_t revoked = 0;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    auto it = std::find_if(cfg.users.begin(), cfg.users.end(), [&](const User& u) { return u.id == id; });
    if (it == cfg.users.end()) return fail(api::noSuchUser());
    name = it->username;
    // The user's API tokens are removed in the same update as the user, so none is left without an
    // owner. erase_if returns how many went, and that count is audited.
    revoked = std::erase_if(cfg.apiTokens, [&](const APIToken& t) { return t.userId == id; });
    cfg.users.erase(it);
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "user deleted", {{"user", name}, {"tokensRevoked", revoked}});
  api::writeOK(resp);
}

void App::resetMFA(http::Request& req, http::Response& resp) {
  const principal& p = api::who(req);
  const std::string id = req.params["id"];
  if (id == p.UserID) return api::writeErr(resp, userError(std::string(kOwnMFA)));
  std::string name;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    User* u = userByID(cfg, id);
    if (u == nullptr) return fail(api::noSuchUser());
    name = u->username;
    // Users without MFA data are left as they are. Otherwise only the handle survives, and the
    // TOTP secret and passkeys are dropped with the rest of the old UserMFA.
    if (u->mfa) {
      // The WebAuthn user handle stays, so passkeys registered later keep
      // the identity the user's authenticators know.
      UserMFA kept;
      kept.handle = std::move(u->mfa->handle);
      u->mfa = std::move(kept);
    }
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "two-step sign-in reset", {{"user", name}});
  api::writeOK(resp);
}

void App::listTokens(http::Request& /*req*/, http::Response& resp) {
  const Config cfg = p_.store->Get();
  json::array tokens;
  // Lists every user's tokens, not only the caller's.
  for (const APIToken& t : cfg.apiTokens) tokens.push_back(tokenView(cfg, t, *p_.auth));
  api::writeMap(resp, 200, json::object{{"tokens", std::move(tokens)}});
}

void App::createToken(http::Request& req, http::Response& resp) {
  // readTexts returns the texts in the order asked for: [0] is name and [1] is scope.
  Result<std::vector<std::string>> body = api::readTexts(req, {"name", "scope"});
  if (!body) return api::writeErr(resp, body.error());
  const std::string name(trimSpace((*body)[0]));
  if (name.empty() || name.size() > kMaxTokenName) return api::writeErr(resp, userError(std::string(kTokenName)));
  const principal& p = api::who(req);

  APIToken token;
  token.id = newID();
  token.name = name;
  // Any scope text other than exactly "ro", including an empty one, gives a read-write token.
  token.scope = (*body)[1] == "ro" ? "ro" : "rw";
  token.userId = p.UserID;
  token.created = p_.auth->now();
  // The plaintext exists only here and in this response. The store keeps hashToken of it, which is
  // what Authenticate compares a bearer token against.
  const std::string text = std::string(kTokenPrefix) + randomString(kTokenBytes);
  token.hash = hashToken(text);
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    cfg.apiTokens.push_back(token);
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "api token created", {{"token", token.name}, {"scope", token.scope}});

  // What a client program needs to connect: where, with which token, and
  // which certificate to pin.
  const std::string pairing = compactJSON(
      json::object{{"fingerprint", Fingerprint(p_.tls)},
                   {"token", text},
                   {"url", "https://" + std::string(req.headers.get("Host"))}},
      JsonEscape::html);
  Result<std::string> qr = qrDataURL(pairing);
  if (!qr) return api::writeErr(resp, qr.error());
  api::writeMap(resp, 201,
                json::object{{"token", text},
                             {"id", token.id},
                             {"name", token.name},
                             {"scope", token.scope},
                             {"pairing", pairing},
                             {"qr", *qr}});
}

void App::deleteToken(http::Request& req, http::Response& resp) {
  const std::string id = req.params["id"];
  std::string name;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    auto it = std::find_if(cfg.apiTokens.begin(), cfg.apiTokens.end(), [&](const APIToken& t) { return t.id == id; });
    // An unknown ID is a user error. Any user's token can be revoked, not only the caller's.
    if (it == cfg.apiTokens.end()) return fail(userError(std::string(kNoSuchToken)));
    name = it->name;
    cfg.apiTokens.erase(it);
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "api token revoked", {{"token", name}});
  api::writeOK(resp);
}

}  // namespace tq
