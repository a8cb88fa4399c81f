// The second-factor tickets of Auth: a correct password whose second step
// is still pending.
#include "auth/auth.h"
#include "util/random.h"

namespace tq {

namespace {

constexpr std::size_t kTicketBytes = 32;  // 43 characters

}  // namespace

std::string Auth::newTicketLocked(const User& user, const std::string& client) {
  // A ticket is not tied to the address that received it: the throttle
  // applies to whoever presents it.
  (void)client;
  std::string text = randomString(kTicketBytes);
  // The table is keyed by tableKey(text), not the raw text. A new ticket starts with zero failures
  // and an empty optional field.
  mfa_.tickets[tableKey(text)] = ticket{user.id, addDuration(now(), kTicketLifetime), 0, std::nullopt};
  return text;
}

// The config snapshot is taken before the lock. A throttled client is refused before any lookup.
// Expired tickets, and tickets whose user is no longer in the config, are erased as they are read.
Result<std::pair<Auth::ticket, User>> Auth::ticketUser(std::string_view ticketText, const std::string& client) {
  const Config cfg = store_.Get();
  std::lock_guard<std::mutex> lock(mu_);
  if (lockedLocked(client)) return fail(errTooManyFailed());
  auto it = mfa_.tickets.find(tableKey(ticketText));
  if (it == mfa_.tickets.end()) return fail(userError(std::string(kSignInExpired)));
  // The comparison is strict, so a ticket still works at exactly its expiry instant.
  if (now() > it->second.expires) {
    mfa_.tickets.erase(it);
    return fail(userError(std::string(kSignInExpired)));
  }
  for (const User& u : cfg.users) {
    if (u.id == it->second.userID) return std::pair<ticket, User>{it->second, u};
  }
  mfa_.tickets.erase(it);
  return fail(userError(std::string(kSignInExpired)));
}

void Auth::ticketFailed(std::string_view ticketText, const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  // The failure counts against the client even when the ticket is unknown. A known ticket is
  // erased once its failures reach kTicketMaxFails.
  failLocked(client);
  auto it = mfa_.tickets.find(tableKey(ticketText));
  if (it == mfa_.tickets.end()) return;
  if (++it->second.fails >= kTicketMaxFails) mfa_.tickets.erase(it);
}

// Unlike ticketUser, this checks neither expiry nor throttling. An unknown ticket gives an empty
// id, and a vanished user gives the id with no User. The lock covers only the lookup.
std::pair<std::string, std::optional<User>> Auth::ticketUserID(std::string_view ticketText) {
  const Config cfg = store_.Get();
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mfa_.tickets.find(tableKey(ticketText));
    if (it == mfa_.tickets.end()) return {"", std::nullopt};
    id = it->second.userID;
  }
  for (const User& u : cfg.users) {
    if (u.id == id) return {id, u};
  }
  return {id, std::nullopt};
}

void Auth::dropTicket(std::string_view ticketText) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing a missing key does nothing.
  mfa_.tickets.erase(tableKey(ticketText));
}

}  // namespace tq
