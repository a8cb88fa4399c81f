/*
 * Checks how a config is completed: applyDefaults fills unset values, migrates a version 1 admin
 * record into the user list and prunes MFA data, and initServer then generates the server identity
 * and first-start network settings. completedEmpty runs applyDefaults on an empty Config and is
 * the starting point for most cases, so initServer always sees a completed config here. Each test
 * builds a Config in memory, calls one function and compares fields or whole configs, and validate
 * is used to confirm the results are accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/defaults.h"
#include "config/ipam.h"
#include "config/validate.h"
#include "util/netip.h"
#include "util/wgkey.h"

namespace tq {
namespace {

using Strings = std::vector<std::string>;

// Accepts only the lowercase text form: 36 characters, dashes at 8, 13, 18 and 23 and nowhere
// else, hex digits elsewhere, and '4' at index 14; the character at index 19 is not checked
// further.
bool looksLikeUUIDv4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Builds an MFA key whose id is derived from the name, e.g. key("phone", true) gives id
// "phone-id"; id is set before name is moved from.
MFAKey key(std::string name, bool passkey) {
  MFAKey k;
  k.id = name + "-id";
  k.name = std::move(name);
  k.passkey = passkey;
  return k;
}

// What a first start produces: a completed empty file.
Config completedEmpty() {
  Config cfg;
  applyDefaults(cfg);
  return cfg;
}

// The creation time is bracketed by two clock reads, so the check holds whatever the clock says as
// long as applyDefaults stamps the new user with the current time.
TEST(ApplyDefaults, EmptyConfigIsCompleted) {
  const Time before = Time::now();
  const Config cfg = completedEmpty();

  EXPECT_EQ(cfg.version, 2);
  EXPECT_EQ(cfg.web.listen, ":443");
  EXPECT_EQ(cfg.web.tls.mode, "selfsigned");
  EXPECT_EQ(cfg.web.httpListen, "");
  EXPECT_EQ(cfg.web.sessionHours, 12);

  ASSERT_EQ(cfg.users.size(), 1u);
  const User& u = cfg.users[0];
  EXPECT_EQ(u.username, "admin");
  EXPECT_EQ(u.passwordHash, "");
  EXPECT_TRUE(looksLikeUUIDv4(u.id)) << u.id;
  EXPECT_GE(u.created, before);
  EXPECT_LE(u.created, Time::now());
  EXPECT_FALSE(cfg.admin.has_value());

  const Server& s = cfg.server;
  EXPECT_EQ(s.interface, "wg0");
  EXPECT_EQ(s.listenPort, 51820);
  EXPECT_EQ(s.mtu, 1420);
  EXPECT_EQ(s.clientDefaults.dns, (Strings{"9.9.9.9", "149.112.112.112"}));
  EXPECT_EQ(s.clientDefaults.allowedIPs, (Strings{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(s.clientDefaults.keepalive, 0);
  // The identity is initServer's job.
  EXPECT_EQ(s.privateKey, "");
  EXPECT_EQ(s.ipv4, "");
  EXPECT_FALSE(s.nat);

  EXPECT_EQ(cfg.log.level, "info");
  EXPECT_EQ(cfg.log.maxSizeMB, 10);
  EXPECT_EQ(cfg.log.maxFiles, 5);
  EXPECT_EQ(cfg.stats.hourlyHours, 48);
  EXPECT_EQ(cfg.stats.dailyDays, 400);
  EXPECT_FALSE(cfg.stats.geoip.has_value());
  EXPECT_EQ(cfg.decoy.page, "nginx");
  EXPECT_FALSE(cfg.decoy.enabled);
  EXPECT_TRUE(cfg.apiTokens.empty());
  EXPECT_TRUE(cfg.peers.empty());
}

// The TLS mode and redirect listener follow what is set: a domain without a mode means acme, acme
// without a listener gets :80, and no listener is added for any other mode, though a given one is
// kept.
TEST(ApplyDefaults, TLSModeAndRedirectListener) {
  struct Case {
    const char* name;
    TLSConfig tls;
    std::string httpListen;
    const char *wantMode, *wantHTTP;
  };
  const Case cases[] = {
      {"domain only means ACME with :80", {"", "vpn.example.com", "", false, "", ""}, "", "acme", ":80"},
      {"ACME keeps a chosen listener", {"acme", "vpn.example.com", "", false, "", ""}, ":8080", "acme", ":8080"},
      {"explicit mode with a domain gets no listener", {"selfsigned", "vpn.example.com", "", false, "", ""}, "",
       "selfsigned", ""},
      {"files mode keeps an explicit listener", {"files", "", "", false, "c", "k"}, ":80", "files", ":80"},
      {"off stays off", {"off", "", "", false, "", ""}, "", "off", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.web.tls = c.tls;
    cfg.web.httpListen = c.httpListen;
    applyDefaults(cfg);
    EXPECT_EQ(cfg.web.tls.mode, c.wantMode);
    EXPECT_EQ(cfg.web.httpListen, c.wantHTTP);
  }
}

// Version 1 migration: the admin record becomes the only user with its name and hash, tokens
// without an owner are assigned to that user, and tokens naming another user are left as they are.
TEST(ApplyDefaults, VersionOneAdminBecomesTheFirstUser) {
  Config cfg;
  cfg.version = 1;
  cfg.admin = Admin{"root", "$argon2id$v=19$m=65536,t=3,p=2$c2FsdA$aGFzaA"};
  APIToken orphan;
  orphan.name = "old";
  APIToken owned;
  owned.name = "owned";
  owned.userId = "someone-else";
  cfg.apiTokens = {orphan, owned};
  applyDefaults(cfg);

  EXPECT_EQ(cfg.version, 2);
  EXPECT_FALSE(cfg.admin.has_value());
  ASSERT_EQ(cfg.users.size(), 1u);
  EXPECT_EQ(cfg.users[0].username, "root");
  EXPECT_EQ(cfg.users[0].passwordHash, "$argon2id$v=19$m=65536,t=3,p=2$c2FsdA$aGFzaA");
  EXPECT_EQ(cfg.apiTokens[0].userId, cfg.users[0].id);
  EXPECT_EQ(cfg.apiTokens[1].userId, "someone-else");  // validate refuses it, defaults do not repair it

  // An admin record without a name migrates under the default name admin and keeps its hash.
  Config nameless;
  nameless.admin = Admin{"", "h"};
  applyDefaults(nameless);
  ASSERT_EQ(nameless.users.size(), 1u);
  EXPECT_EQ(nameless.users[0].username, "admin");
  EXPECT_EQ(nameless.users[0].passwordHash, "h");

  // With users present the old record is only dropped.
  Config both = completedEmpty();
  // When users already exist the admin record is dropped without merging, and the user list stays
  // exactly as it was.
  const auto users = both.users;
  both.admin = Admin{"root", "h"};
  applyDefaults(both);
  EXPECT_EQ(both.users, users);
  EXPECT_FALSE(both.admin.has_value());
}

// Only passkeys survive, and recovery codes are kept only while a second factor remains: mixed
// keeps its passkey and codes, legacy loses its only key and so its codes, totp keeps its codes
// through the TOTP secret, and a user without MFA gets no MFA record.
TEST(ApplyDefaults, OnlyPasskeysAndUsefulRecoveryCodesRemain) {
  Config cfg = completedEmpty();
  User base = cfg.users[0];
  auto user = [&](std::string name, std::string totp, std::vector<MFAKey> keys) {
    User u = base;
    u.id = name + "-id";
    u.username = std::move(name);
    u.mfa = UserMFA{};
    u.mfa->totpSecret = std::move(totp);
    u.mfa->keys = std::move(keys);
    u.mfa->recoveryCodes = {"sha256:aa", "sha256:bb"};
    return u;
  };
  cfg.users = {
      user("mixed", "", {key("phone", true), key("yubikey", false)}),
      user("legacy", "", {key("yubikey", false)}),
      user("totp", "JBSWY3DPEHPK3PXP", {key("yubikey", false)}),
      base,
  };
  applyDefaults(cfg);

  ASSERT_EQ(cfg.users[0].mfa->keys.size(), 1u);
  EXPECT_EQ(cfg.users[0].mfa->keys[0].name, "phone");
  EXPECT_EQ(cfg.users[0].mfa->recoveryCodes.size(), 2u);

  EXPECT_TRUE(cfg.users[1].mfa->keys.empty());
  EXPECT_TRUE(cfg.users[1].mfa->recoveryCodes.empty());

  EXPECT_TRUE(cfg.users[2].mfa->keys.empty());
  EXPECT_EQ(cfg.users[2].mfa->recoveryCodes.size(), 2u);

  EXPECT_FALSE(cfg.users[3].mfa.has_value());
}

// Only unset values are filled: explicitly empty lists, out-of-range numbers, unknown names and a
// newer version all pass through untouched.
TEST(ApplyDefaults, SetValuesAndExplicitEmptyListsStay) {
  Config cfg;
  cfg.server.clientDefaults.dns = Strings{};
  cfg.server.clientDefaults.allowedIPs = Strings{};
  cfg.server.listenPort = 70000;  // out of range: validate's job
  cfg.server.mtu = -1;
  cfg.server.interface = "tq1";
  cfg.web.listen = "127.0.0.1:8443";
  cfg.web.sessionHours = 1;
  cfg.log.level = "chatty";
  cfg.decoy.page = "soon";
  cfg.version = 7;  // a newer version is refused when loading, not lowered here
  applyDefaults(cfg);

  EXPECT_EQ(cfg.server.clientDefaults.dns, Strings{});
  EXPECT_EQ(cfg.server.clientDefaults.allowedIPs, Strings{});
  EXPECT_EQ(cfg.server.listenPort, 70000);
  EXPECT_EQ(cfg.server.mtu, -1);
  EXPECT_EQ(cfg.server.interface, "tq1");
  EXPECT_EQ(cfg.web.listen, "127.0.0.1:8443");
  EXPECT_EQ(cfg.web.sessionHours, 1);
  EXPECT_EQ(cfg.log.level, "chatty");
  EXPECT_EQ(cfg.decoy.page, "soon");
  EXPECT_EQ(cfg.version, 7);
}

// A second pass must change nothing: the admin record and ownerless token are resolved by the
// first pass, and generated values such as the user id are not generated again.
TEST(ApplyDefaults, IsIdempotent) {
  Config cfg;
  cfg.admin = Admin{"root", "h"};
  cfg.apiTokens = {APIToken{}};
  applyDefaults(cfg);
  const Config once = cfg;
  applyDefaults(cfg);
  EXPECT_EQ(cfg, once);
}

// initServer returns true when it generated the identity, as on this first start, and an error
// result when it fails.
TEST(InitServer, FirstStartGeneratesTheIdentity) {
  Config cfg = completedEmpty();
  cfg.web.tls.domain = "vpn.example.com";
  cfg.server.lanAccess = false;
  const Time before = Time::now();

  auto generated = initServer(cfg);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  EXPECT_TRUE(*generated);

  const Server& s = cfg.server;
  auto priv = WgKey::parse(s.privateKey);
  ASSERT_TRUE(priv.has_value()) << s.privateKey;
  // The key follows X25519 clamping: the low three bits of the first byte are cleared, the top bit
  // of the last byte cleared and the next bit set.
  EXPECT_EQ(priv->bytes[0] & 7, 0);  // clamped
  EXPECT_EQ(priv->bytes[31] & 0xC0, 0x40);
  EXPECT_GE(s.keyCreated, before);

  auto net = IPPrefix::parse(s.ipv4);
  ASSERT_TRUE(net.has_value()) << s.ipv4;
  EXPECT_EQ(net->bits(), 24);
  EXPECT_TRUE(net->isMasked());
  EXPECT_TRUE(IPPrefix::parse("10.0.0.0/8")->contains(net->addr())) << s.ipv4;
  for (const auto& common : commonSubnets()) EXPECT_FALSE(net->overlaps(common)) << s.ipv4;

  // The IPv6 prefix is fixed and enabled only when the host has global IPv6; NAT, peer-to-peer and
  // the open port are switched on, lanAccess is kept as set, and the endpoint is taken from the
  // TLS domain.
  EXPECT_EQ(s.ipv6, "fd11:5ee:bad:c0de::/64");
  EXPECT_EQ(s.ipv6Enabled, hasGlobalIPv6());
  EXPECT_TRUE(s.nat);
  EXPECT_TRUE(s.peerToPeer);
  EXPECT_TRUE(s.openPort);
  EXPECT_FALSE(s.lanAccess);
  EXPECT_EQ(s.endpoint, "vpn.example.com");

  // The mode is set here because completedEmpty ran before the domain was added and left it at
  // selfsigned.
  cfg.web.tls.mode = "acme";
  EXPECT_TRUE(validate(cfg).has_value()) << validate(cfg).error().message();
}

// Once the identity exists initServer returns false and leaves every field alone, even the
// settings it forces on at first start and an endpoint it could now take from the domain.
TEST(InitServer, SecondStartChangesNothing) {
  Config cfg = completedEmpty();
  ASSERT_TRUE(initServer(cfg).has_value());
  // The administrator turned these off after the first start.
  cfg.server.nat = false;
  cfg.server.peerToPeer = false;
  cfg.server.openPort = false;
  cfg.server.endpoint = "";
  cfg.web.tls.domain = "vpn.example.com";
  const Config before = cfg;

  auto generated = initServer(cfg);
  ASSERT_TRUE(generated.has_value());
  EXPECT_FALSE(*generated);
  EXPECT_EQ(cfg, before);
}

// Addresses, the IPv6 switch, the endpoint and lanAccess already in the file are kept, but NAT is
// forced on even though the file says false.
TEST(InitServer, KeepsWhatTheFileAlreadySays) {
  Config cfg = completedEmpty();
  cfg.server.ipv4 = "172.20.5.0/24";
  cfg.server.ipv6 = "fd00:1:2:3::/96";
  cfg.server.ipv6Enabled = true;
  cfg.server.endpoint = "203.0.113.7";
  cfg.web.tls.domain = "vpn.example.com";
  cfg.server.lanAccess = true;
  cfg.server.nat = false;

  auto generated = initServer(cfg);
  ASSERT_TRUE(generated.has_value());
  EXPECT_TRUE(*generated);
  EXPECT_FALSE(cfg.server.privateKey.empty());
  EXPECT_EQ(cfg.server.ipv4, "172.20.5.0/24");
  EXPECT_EQ(cfg.server.ipv6, "fd00:1:2:3::/96");
  EXPECT_TRUE(cfg.server.ipv6Enabled);
  EXPECT_EQ(cfg.server.endpoint, "203.0.113.7");
  EXPECT_TRUE(cfg.server.lanAccess);
  EXPECT_TRUE(cfg.server.nat);  // forced on at first start

  // Without a TLS domain the endpoint stays empty until an administrator sets it.
  Config plain = completedEmpty();
  // Without a TLS domain no endpoint is derived, and the result still passes validate.
  ASSERT_TRUE(initServer(plain).has_value());
  EXPECT_EQ(plain.server.endpoint, "");
  EXPECT_TRUE(validate(plain).has_value()) << validate(plain).error().message();
}

}  // namespace
}  // namespace tq
