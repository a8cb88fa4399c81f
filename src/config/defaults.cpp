#include "config/defaults.h"

#include <algorithm>

#include "config/ipam.h"
#include "util/random.h"
#include "util/time.h"
#include "util/wgkey.h"

namespace tq {
namespace {

void defaultWeb(WebConfig& web) {
  if (web.listen.empty()) web.listen = ":443";
  if (web.tls.mode.empty()) web.tls.mode = web.tls.domain.empty() ? "selfsigned" : "acme";
  // Only ACME needs the plain-HTTP listener (for its HTTP challenge); other
  // modes get none unless the file asks for one.
  if (web.tls.mode == "acme" && web.httpListen.empty()) web.httpListen = ":80";
  if (web.sessionHours == 0) web.sessionHours = 12;
}

// A file without users (new, or of format version 1) gets one account; the
// version-1 administrator keeps its name and password.
void defaultUsers(Config& cfg) {
  if (cfg.users.empty()) {
    User u;
    u.id = newID();
    u.username = "admin";
    u.created = Time::now();
    if (cfg.admin) {
      if (!cfg.admin->username.empty()) u.username = cfg.admin->username;
      u.passwordHash = cfg.admin->passwordHash;
    }
    cfg.users.push_back(std::move(u));
  }
  cfg.admin.reset();

  // Keys that are not passkeys (second-factor-only security keys) are no
  // longer supported; recovery codes only make sense next to a factor they
  // stand in for.
  for (auto& u : cfg.users) {
    if (!u.mfa) continue;
    auto& keys = u.mfa->keys;
    std::erase_if(keys, [](const MFAKey& k) { return !k.passkey; });
    if (u.mfa->totpSecret.empty() && keys.empty()) u.mfa->recoveryCodes.clear();
  }

  for (auto& t : cfg.apiTokens) {
    if (t.userId.empty()) t.userId = cfg.users.front().id;
  }
}

void defaultServer(Server& s) {
  if (s.interface.empty()) s.interface = "wg0";
  if (s.listenPort == 0) s.listenPort = 51820;
  if (s.mtu == 0) s.mtu = 1420;
  // Only a missing list gets the defaults: an explicitly empty one means
  // "none" (no DNS line, no routes).
  if (!s.clientDefaults.dns) s.clientDefaults.dns = kDefaultClientDNS;
  if (!s.clientDefaults.allowedIPs) s.clientDefaults.allowedIPs = kDefaultClientAllowedIPs;
}

}  // namespace

void applyDefaults(Config& cfg) {
  if (cfg.version < kConfigVersion) cfg.version = kConfigVersion;
  defaultWeb(cfg.web);
  defaultUsers(cfg);
  defaultServer(cfg.server);

  if (cfg.log.level.empty()) cfg.log.level = "info";
  if (cfg.log.maxSizeMB == 0) cfg.log.maxSizeMB = 10;
  if (cfg.log.maxFiles == 0) cfg.log.maxFiles = 5;

  if (cfg.stats.hourlyHours == 0) cfg.stats.hourlyHours = 48;
  if (cfg.stats.dailyDays == 0) cfg.stats.dailyDays = 400;

  if (cfg.decoy.page.empty()) cfg.decoy.page = "nginx";
  // apiTokens and peers are plain vectors, never "missing": they are
  // written as [] already.
}

Result<bool> initServer(Config& cfg) {
  Server& s = cfg.server;
  // The private key is the identity: once it exists, everything else was
  // chosen (or deliberately changed) by the administrator.
  if (!s.privateKey.empty()) return false;

  s.privateKey = generatePrivateKey().base64();
  s.keyCreated = Time::now();

  if (s.ipv4.empty()) {
    auto net = randomSubnet(24);
    if (!net) return fail(net.error());
    s.ipv4 = net->str();
  }
  if (s.ipv6.empty()) {
    s.ipv6 = std::string(kDefaultIPv6Network);
    s.ipv6Enabled = hasGlobalIPv6();
  }
  // A new server routes its peers to the Internet and to each other out of
  // the box; LAN access stays an explicit choice.
  s.nat = true;
  s.peerToPeer = true;
  s.openPort = true;
  if (s.endpoint.empty()) s.endpoint = cfg.web.tls.domain;
  return true;
}

}  // namespace tq
