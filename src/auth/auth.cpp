/*
 * Implements Auth: password sign-in with throttling, the sessions and tickets it issues, and the
 * lookup of who makes a request by API token or session cookie. Login takes mu_ twice, once to
 * check the lock-out and in-flight limits and count a failure in advance, then again after the
 * unlocked password check to settle the result. Sessions are stored under the SHA-256 of their
 * token with the user's password hash as a stamp, and Authenticate drops a session on expiry, a
 * missing user or a changed hash. Failure counters, last-use records and MFA state share mu_, and
 * sweep prunes expired entries.
 */
#include "auth/auth.h"

#include <algorithm>

#include "auth/auth_request.h"
#include "auth/secrets.h"
#include "util/codec.h"
#include "util/random.h"
#include "util/strings.h"

namespace tq {

namespace {

constexpr std::size_t kTokenBytes = 32;  // session tokens and tickets: 43 characters
// Used when web.sessionHours is zero or negative.
constexpr int64_t kDefaultSessionHours = 12;

// Decrements the in-flight count however Login leaves, under the lock.
class inFlight {
 public:
  inFlight(std::mutex& mu, int& waiting) : mu_(mu), waiting_(waiting) {}
  // Takes mu_ itself, so the object must be destroyed while mu_ is not held by the same thread.
  ~inFlight() {
    std::lock_guard<std::mutex> lock(mu_);
    --waiting_;
  }
  inFlight(const inFlight&) = delete;
  inFlight& operator=(const inFlight&) = delete;

 private:
  std::mutex& mu_;
  int& waiting_;
};

}  // namespace

Error errTooManyFailed() { return userError(std::string(kTooManyFailed)); }
Error errTooManySignIns() { return userError(std::string(kTooManySignIns)); }
// Matches by message text, so any user error with this exact text counts as the lock-out refusal.
bool isTooManyFailed(const Error& err) { return err.message() == kTooManyFailed; }
bool isTooManySignIns(const Error& err) { return err.message() == kTooManySignIns; }

bool hasMFA(const User& user) {
  return user.mfa && (!user.mfa->totpSecret.empty() || !user.mfa->keys.empty());
}

// Empty options fall back to the real clock and verifyPassword.
Auth::Auth(Store& store, Options options)
    : store_(store),
      clock_(options.clock ? std::move(options.clock) : Clock(Time::now)),
      checkPassword_(options.checkPassword ? std::move(options.checkPassword) : PasswordCheck(verifyPassword)) {}

std::string Auth::tableKey(std::string_view token) {
  // The 32 raw digest bytes become the key directly, without hex encoding.
  const auto digest = sha256(token);
  return std::string(digest.begin(), digest.end());
}

std::string Auth::remoteIP(const http::Request& req) { return clientAddress(req); }

Result<loginResult> Auth::Login(std::string_view username, std::string_view password, const std::string& client) {
  const Config cfg = store_.Get();
  // Refused before any counting or lock check, so this error never counts as a failure.
  if (!passwordSet(cfg)) return fail(userError(std::string(kNoPasswordSet)));

  failUndo advance;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A locked client or a full in-flight limit is refused before waiting_ is raised, so neither
    // refusal counts a failure or needs undoing.
    if (lockedLocked(client)) return fail(errTooManyFailed());
    if (waiting_ >= kMaxSignInsInFlight) return fail(errTooManySignIns());
    ++waiting_;
    // Counted before the slow check, so parallel guesses from one client
    // can never get past the limit; a success takes it back below.
    advance = failLocked(client);
  }
  // Declared before the second lock_guard, so at return that guard is destroyed first and inFlight
  // then retakes mu_ to decrement waiting_.
  inFlight done(mu_, waiting_);

  // Names are trimmed and compared ignoring case, and the first match wins. For example, " ADMIN "
  // finds the user "admin".
  const std::string_view name = trimSpace(username);
  const User* user = nullptr;
  for (const User& u : cfg.users) {
    if (equalFold(u.username, name)) {
      user = &u;
      break;
    }
  }
  // The check always runs, against the decoy hash when there is nothing
  // real to check, so the answer time does not tell whether the user exists.
  const bool known = user != nullptr && !user->passwordHash.empty();
  const bool match = checkPassword_(known ? std::string_view(user->passwordHash) : dummyHash(), password);

  std::lock_guard<std::mutex> lock(mu_);
  // On failure the failure counted in advance stays.
  if (!known || !match) return fail(userError(std::string(kWrongCredentials)));
  // Takes back the failure counted before the check; a correct password counts as no failure.
  undoFailLocked(advance);
  if (hasMFA(*user)) {
    // Earlier failures stand: the second step continues the same tally.
    return loginResult{"", newTicketLocked(*user, client)};
  }
  // Only a full sign-in clears the client's failures and records the last login; the ticket path
  // does neither.
  fails_.forget(lockKey(client));
  const Time t = now();
  logins_[user->id] = tokenUse{t, client};
  return loginResult{newSessionLocked(cfg, *user, t, client), ""};
}

std::string Auth::newSessionLocked(const Config& cfg, const User& user, Time started, const std::string& client) {
  std::string token = randomString(kTokenBytes);
  const int64_t hours = cfg.web.sessionHours > 0 ? cfg.web.sessionHours : kDefaultSessionHours;
  // The stamp is the hash at creation, so a later password change invalidates this session in
  // Authenticate. Expiry is counted from now(), not from started.
  sessions_[tableKey(token)] =
      session{user.id, user.passwordHash, addDuration(now(), std::chrono::hours(hours)), sessionInfo{started, client}};
  return token;
}

std::string Auth::NewSession(const User& user, Time started, const std::string& client) {
  const Config cfg = store_.Get();
  std::lock_guard<std::mutex> lock(mu_);
  return newSessionLocked(cfg, user, started, client);
}

std::string Auth::finishSignIn(const User& user, const std::string& client) {
  const Config cfg = store_.Get();
  std::lock_guard<std::mutex> lock(mu_);
  fails_.forget(lockKey(client));
  const Time t = now();
  logins_[user.id] = tokenUse{t, client};
  return newSessionLocked(cfg, user, t, client);
}

void Auth::Logout(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(tableKey(token));
}

std::optional<tokenUse> Auth::LastLogin(const std::string& userID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = logins_.find(userID);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

std::optional<tokenUse> Auth::TokenUse(const std::string& tokenID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = used_.find(tokenID);
  if (it == used_.end()) return std::nullopt;
  return it->second;
}

std::optional<principal> Auth::Authenticate(const http::Request& req) {
  const std::string client = remoteIP(req);

  const auto authz = firstHeader(req, "Authorization");
  // The prefix check is case-sensitive: "bearer x" is not a bearer header and falls through to the
  // cookie.
  if (authz && authz->starts_with("Bearer ")) {
    // A bearer header decides alone: a bad token must not fall back to a
    // cookie the same client also sends.
    const std::string_view token = trimSpace(authz->substr(7));
    // Tokens without kTokenPrefix are refused without hashing or scanning.
    if (!token.starts_with(kTokenPrefix)) return std::nullopt;
    const std::string digest = hashToken(token);
    const Config cfg = store_.Get();
    // Every stored hash is compared in constant time until the first match.
    for (const APIToken& t : cfg.apiTokens) {
      if (!constantTimeEqual(t.hash, digest)) continue;
      // Configuration rules tie every token to a user; checked anyway so a
      // token can never outlive its owner.
      if (userByID(cfg, t.userId) == nullptr) return std::nullopt;
      {
        // The last use is recorded under the lock, keyed by token ID, before the principal is
        // built.
        std::lock_guard<std::mutex> lock(mu_);
        used_[t.id] = tokenUse{now(), client};
      }
      principal p;
      p.Name = t.name;
      p.UserID = t.userId;
      p.Scope = t.scope;
      p.TokenID = t.id;
      p.RemoteIP = client;
      return p;
    }
    return std::nullopt;
  }

  const auto cookie = sessionCookieValue(req);
  if (!cookie) return std::nullopt;
  const Config cfg = store_.Get();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(tableKey(*cookie));
  if (it == sessions_.end()) return std::nullopt;
  const session& s = it->second;
  // Expiry is enforced on use as well as by sweep, which removes entries whose expiry is strictly
  // before its time.
  if (now() > s.expires) {
    sessions_.erase(it);
    return std::nullopt;
  }
  const User* user = userByID(cfg, s.userID);
  // A changed password hash (password change, reset, the passwd command)
  // ends every session made with the old one.
  if (user == nullptr || !constantTimeEqual(user->passwordHash, s.stamp)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  principal p;
  p.Name = user->username;
  p.UserID = user->id;
  // A session always gets read-write scope and administrator rights, whereas an API token carries
  // its own stored scope.
  p.Scope = "rw";
  p.IsAdmin = true;
  p.RemoteIP = client;
  p.MustChangePassword = user->mustChangePassword;
  // Set only when the configuration requires MFA and the user has neither a TOTP secret nor a
  // passkey.
  p.MFASetupRequired = cfg.signin.requireMfa && !hasMFA(*user);
  p.Session = s.info;
  return p;
}

failUndo Auth::failLocked(const std::string& client) { return fails_.fail(lockKey(client), now()); }

void Auth::undoFailLocked(const failUndo& undo) { fails_.undo(undo); }

bool Auth::lockedLocked(const std::string& client) const { return fails_.locked(lockKey(client), now()); }

// Runs everything under one lock with a single time t. Failure records are pruned by throttle's
// own rule.
void Auth::sweep() {
  std::lock_guard<std::mutex> lock(mu_);
  const Time t = now();
  std::erase_if(sessions_, [t](const auto& kv) { return kv.second.expires < t; });
  fails_.sweep(t);
  std::erase_if(mfa_.tickets, [t](const auto& kv) { return kv.second.expires < t; });
  std::erase_if(mfa_.logins, [t](const auto& kv) { return kv.second.expires < t; });
  std::erase_if(mfa_.enrolls, [t](const auto& kv) { return kv.second.expires < t; });
}

std::size_t Auth::sessionCountForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

// Returns a copy, so the test sees the state at the moment of the call.
std::optional<failState> Auth::failStateForTest(const std::string& client) const {
  std::lock_guard<std::mutex> lock(mu_);
  const failState* st = fails_.find(lockKey(client));
  if (st == nullptr) return std::nullopt;
  return *st;
}

int Auth::waitingForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace tq
