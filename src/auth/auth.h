// Auth: the service's in-memory authority over who is signed in.
//
// It owns the browser sessions, the last-use records of API tokens and the
// last sign-in of each user, the failed-sign-in counters (throttle.h) and
// the pending second-factor state (tickets and WebAuthn ceremonies).
// Nothing here is written to disk: a restart signs every browser out and
// forgets every lock-out. Users and API tokens themselves live in the
// configuration and are read through Store::Get.
//
// Auth never writes HTTP responses: it reads a request (cookie, bearer
// header, client address) and returns values; the handlers turn them into
// answers and cookies (auth_request.h builds the Set-Cookie values).
//
// Locking: one mutex, mu_, guards every table. It is held only for table
// work, never during a password check. It may be held while the store's
// lock is taken (Store::Get); code holding the store's lock must never call
// into Auth. Methods ending in "Locked" expect the caller to hold mu_ (take
// it with lock()); every other method takes it itself, so calling one of
// them while holding the lock deadlocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "auth/principal.h"
#include "auth/throttle.h"
#include "config/config.h"
#include "config/store.h"
#include "util/error.h"
#include "util/time.h"
#include "web/http.h"

namespace tq {

inline constexpr int kMaxSignInsInFlight = 16;  // the 17th concurrent password sign-in is refused
inline constexpr std::chrono::minutes kTicketLifetime{5};
inline constexpr std::chrono::minutes kSweepInterval{10};  // how often the service calls sweep
inline constexpr int kTicketMaxFails = 5;                  // the fifth wrong answer removes the ticket
inline constexpr std::string_view kTokenPrefix = "wgt_";

// The texts of Login's and the ticket steps' refusals, shown to the caller.
inline constexpr std::string_view kTooManyFailed = "too many failed attempts, try again later";
inline constexpr std::string_view kTooManySignIns = "too many sign-ins at once, try again in a moment";
inline constexpr std::string_view kWrongCredentials = "wrong username or password";
inline constexpr std::string_view kNoPasswordSet = "no password is set; run: TARNQUILL passwd";
inline constexpr std::string_view kSignInExpired = "the sign-in expired; enter your password again";

// The two throttle refusals, answered with 429 instead of 401. Both are
// user errors (their text is meant for the caller).
Error errTooManyFailed();
Error errTooManySignIns();
bool isTooManyFailed(const Error& err);
bool isTooManySignIns(const Error& err);

// The user has a second factor: a TOTP secret or at least one passkey.
// Recovery codes alone do not count.
bool hasMFA(const User& user);

// When and from where a user last signed in, or a token was last used;
// JSON "at", "ip".
struct tokenUse {
  Time At;
  std::string IP;

  friend bool operator==(const tokenUse&, const tokenUse&) = default;
};

// A successful Login gives exactly one of the two: a session token when the
// user has no second factor, a ticket for the second step otherwise.
struct loginResult {
  std::string session;
  std::string ticket;
};

struct authOptions {
  using Clock = std::function<Time()>;
  using PasswordCheck = std::function<bool(std::string_view storedHash, std::string_view password)>;

  // Every "now" of Auth; tests move it.
  Clock clock = Time::now;
  // The password check of Login; empty means verifyPassword. Tests replace
  // it to hold sign-ins in flight or to see which hash was checked; it runs
  // without the lock and may block.
  PasswordCheck checkPassword;
};

class Auth {
 public:
  using Clock = authOptions::Clock;
  using PasswordCheck = authOptions::PasswordCheck;
  using Options = authOptions;

  struct session {
    std::string userID;
    std::string stamp;  // the user's password hash when the session was made
    Time expires;
    sessionInfo info;
  };

  // A correct password whose second factor is still pending.
  struct ticket {
    std::string userID;
    Time expires;
    int fails = 0;                   // wrong second-factor answers on this ticket
    std::optional<std::string> key;  // pending passkey assertion state, serialised by its owner
  };

  // One WebAuthn registration or passkey sign-in in progress.
  struct ceremony {
    std::string data;  // the relying party's session data, serialised by its owner
    Time expires;
  };

  struct mfaState {
    std::unordered_map<std::string, ticket> tickets;     // by table key of the ticket text
    std::unordered_map<std::string, ceremony> logins;    // by ceremony ID
    std::unordered_map<std::string, ceremony> enrolls;   // by user ID
    std::unordered_map<std::string, std::string> totpSetup;  // user ID -> secret offered
    std::unordered_map<std::string, uint64_t> totpLast;      // user ID -> last accepted step
  };

  // store is borrowed and must outlive Auth.
  explicit Auth(Store& store, Options options = {});

  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // ---- Password sign-in ------------------------------------------------

  // Checks user name (trimmed, case folded) and password with throttling.
  // The password check always runs, against the decoy hash for unknown
  // users, and runs without the lock. Errors (all user errors):
  // kNoPasswordSet, errTooManyFailed (client locked; nothing counted),
  // errTooManySignIns (16 already in flight; nothing counted),
  // kWrongCredentials (one failure counted).
  Result<loginResult> Login(std::string_view username, std::string_view password, const std::string& client);

  // ---- Sessions --------------------------------------------------------

  // A new session for user that started at started from client (the
  // password change keeps the old session's start). Returns its token.
  std::string NewSession(const User& user, Time started, const std::string& client);

  // Forgets the session; an unknown token is ignored.
  void Logout(std::string_view token);

  // Ends a completed sign-in: forgets the client's failures, records the
  // user's sign-in and returns a new session token.
  std::string finishSignIn(const User& user, const std::string& client);

  // Copies of the last sign-in of a user / last use of an API token.
  std::optional<tokenUse> LastLogin(const std::string& userID) const;
  std::optional<tokenUse> TokenUse(const std::string& tokenID) const;

  // ---- Requests ----------------------------------------------------------

  // Who makes the request: by bearer API token when the first Authorization
  // value starts with exactly "Bearer " (the cookie is then not consulted),
  // otherwise by session cookie. Nothing when not authenticated; an
  // unknown, expired or outdated session is removed on the way.
  std::optional<principal> Authenticate(const http::Request& req);

  // The client's address (see auth_request.h for the proxy rule).
  static std::string remoteIP(const http::Request& req);

  // ---- Second-factor tickets ------------------------------------------

  // The ticket and its user, for a second-factor answer from client.
  // Errors: errTooManyFailed when the client is locked; kSignInExpired
  // (user error) when the ticket is unknown, expired or its user is gone
  // (the ticket is then removed).
  Result<std::pair<ticket, User>> ticketUser(std::string_view ticketText, const std::string& client);

  // A wrong answer on the ticket: one failure counted for the client, and
  // the ticket removed at its fifth wrong answer.
  void ticketFailed(std::string_view ticketText, const std::string& client);

  // The ticket's user ID and user (none when gone), without any expiry
  // check; an empty ID when the ticket is unknown.
  std::pair<std::string, std::optional<User>> ticketUserID(std::string_view ticketText);

  void dropTicket(std::string_view ticketText);

  // ---- Authenticator app ---------------------------------------------------

  // True when typed is a code of secret for now (one step of tolerance
  // either way) whose step is later than every step accepted for this user
  // before; that step is then recorded. The check and the record are one
  // step under the lock, so one code is never accepted twice.
  bool useTOTP(const std::string& userID, std::string_view secret, std::string_view typed);

  // The secret the setup step offered the user and the confirmation still
  // waits for; a new setup replaces it. Never expires while the service runs.
  void setPendingTOTP(const std::string& userID, std::string secret);
  std::optional<std::string> pendingTOTP(const std::string& userID) const;
  void dropPendingTOTP(const std::string& userID);

  // ---- Maintenance -----------------------------------------------------

  // Removes expired sessions, tickets and ceremonies and failure records
  // whose lock has passed with nothing counted. Called every kSweepInterval.
  void sweep();

  // ---- Under the lock --------------------------------------------------

  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mu_); }

  Time now() const { return clock_(); }

  // A new session in cfg's terms (lifetime web.sessionHours); returns its token.
  std::string newSessionLocked(const Config& cfg, const User& user, Time started, const std::string& client);
  // A new ticket for user, valid kTicketLifetime; returns its text.
  std::string newTicketLocked(const User& user, const std::string& client);
  // Counts one failure of client (by lockKey); the result takes it back
  // through undoFailLocked.
  failUndo failLocked(const std::string& client);
  void undoFailLocked(const failUndo& undo);
  bool lockedLocked(const std::string& client) const;
  mfaState& mfaLocked() { return mfa_; }

  // ---- Test hooks ------------------------------------------------------

  std::size_t sessionCountForTest() const;
  std::optional<failState> failStateForTest(const std::string& client) const;
  int waitingForTest() const;

 private:
  // Sessions and tickets are kept under the SHA-256 of their text, so the
  // table never holds a usable cookie and a lookup's timing says nothing
  // about stored tokens.
  static std::string tableKey(std::string_view token);

  Store& store_;            // borrowed
  const Clock clock_;       // constant after construction
  const PasswordCheck checkPassword_;  // constant after construction

  mutable std::mutex mu_;
  std::unordered_map<std::string, session> sessions_;  // guarded by mu_
  std::map<std::string, tokenUse> used_;               // guarded by mu_; by API token ID
  std::map<std::string, tokenUse> logins_;             // guarded by mu_; by user ID
  throttle fails_;                                     // guarded by mu_
  int waiting_ = 0;                                    // guarded by mu_
  mfaState mfa_;                                       // guarded by mu_
};

}  // namespace tq
