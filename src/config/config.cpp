#include "config/config.h"

#include <algorithm>

namespace tq {

bool passwordSet(const Config& cfg) {
  return std::any_of(cfg.users.begin(), cfg.users.end(), [](const User& u) { return !u.passwordHash.empty(); });
}

bool geoEnabled(const Config& cfg) { return cfg.stats.geoip.value_or(true); }

std::optional<std::size_t> peerByID(const Config& cfg, std::string_view id) {
  for (std::size_t i = 0; i < cfg.peers.size(); ++i) {
    if (cfg.peers[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace tq
