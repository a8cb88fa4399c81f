/*
 * Lookups over a Config: scans of users and peers by exact id, and two derived switches.
 */
#include "config/config.h"

#include <algorithm>

namespace tq {

bool passwordSet(const Config& cfg) {
  // False for an empty user list.
  return std::any_of(cfg.users.begin(), cfg.users.end(), [](const User& u) { return !u.passwordHash.empty(); });
}

// An unset geoip counts as on.
bool geoEnabled(const Config& cfg) { return cfg.stats.geoip.value_or(true); }

const User* userByID(const Config& cfg, std::string_view id) {
  for (const User& u : cfg.users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

User* userByID(Config& cfg, std::string_view id) {
  // Reuses the const scan so both overloads find the same user.
  return const_cast<User*>(userByID(static_cast<const Config&>(cfg), id));
}

std::optional<std::size_t> peerByID(const Config& cfg, std::string_view id) {
  for (std::size_t i = 0; i < cfg.peers.size(); ++i) {
    // The first match wins when ids repeat.
    if (cfg.peers[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace tq
