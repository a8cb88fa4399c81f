// Configurations for tests and benchmarks.
#pragma once

#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "util/codec.h"
#include "util/time.h"

namespace tq::testing {

// 32 bytes derived from seed, as a WireGuard key text.
inline std::string fakeKey(uint32_t seed) {
  // The result depends only on seed. The loop fills all 32 bytes, then bytes 0 to 2 are
  // overwritten with the seed's low three bytes. Seeds that differ below 2^24 therefore always
  // give different keys; for example, seed 1 starts 01 00 00.
  Bytes b(32);
  // i % 24 keeps the shift below the 32 bits of seed, and the sum is cut to its low byte.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (seed >> (i % 24)));
  b[0] = static_cast<uint8_t>(seed);
  b[1] = static_cast<uint8_t>(seed >> 8);
  b[2] = static_cast<uint8_t>(seed >> 16);
  return base64Encode(b);
}

inline std::string fakeID(uint32_t seed) {
  // A UUID-shaped text with 4000 and 8000 as the middle groups; seed 1 gives
  // 00000001-0000-4000-8000-00009e3779b1. The width 12 is only a minimum, so from seed 106040 up
  // the product passes 48 bits and the last group grows longer.
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", seed, static_cast<uint64_t>(seed) * 2654435761u);
}

// A valid, complete configuration that uses every kind of field: users with
// authenticator app, passkey (full credential record) and recovery codes,
// tokens, and `peers` peers with and without overrides, keepalive absent,
// zero and set, setup links and issued configurations.
inline Config richConfig(int peers) {
  // The nanosecond part gives every time built from t0 a non-zero fraction.
  const Time t0 = Time::fromUnix(1765000000, 123456789);
  Config c;
  c.version = 2;
  c.web.listen = ":443";
  c.web.httpListen = ":80";
  c.web.tls = {"acme", "vpn.example.com", "admin@example.com", true, "", ""};
  c.web.sessionHours = 12;

  User admin;
  admin.id = fakeID(1);
  admin.username = "admin";
  // The note mixes angle brackets, an ampersand, double quotes and a two-byte UTF-8 character.
  admin.note = "first <admin> & \"owner\" caf\xc3\xa9";
  admin.passwordHash = "$argon2id$v=19$m=65536,t=3,p=2$c2FsdHNhbHRzYWx0c2FsdA$a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U";
  admin.created = t0;
  UserMFA mfa;
  mfa.totpSecret = "JBFHX9CSUMMI2IFV";
  mfa.totpAdded = Time::fromUnix(1765000100);
  mfa.recoveryCodes = {"sha256:aa", "sha256:bb"};
  mfa.handle = {1, 2, 3, 4, 250};
  MFAKey key;
  key.id = fakeID(2);
  key.name = "YubiKey";
  key.passkey = true;
  key.created = t0;
  key.lastUsed = Time::fromUnix(1765000200, 5);
  key.credential.id = {9, 8, 7};
  key.credential.publicKey = {0xa5, 0x01, 0x02};
  key.credential.attestationType = "none";
  key.credential.attestationFormat = "packed";
  key.credential.transport = {"usb", "nfc"};
  key.credential.flags = {true, true, false, true};
  key.credential.authenticator = {{0, 1, 2, 3}, 42, false, "cross-platform"};
  key.credential.attestation = {{1}, {2}, {3}, -7, {4, 5}};
  key.credential.extensions.rk = true;
  key.credential.extensions.hmacSecret = false;
  key.credential.extensions.credProtect = "userVerificationRequired";
  key.credential.extensions.minPinLength = 6;
  mfa.keys.push_back(key);
  admin.mfa = mfa;
  c.users.push_back(admin);

  User bob;
  bob.id = fakeID(3);
  bob.username = "bob";
  bob.mustChangePassword = true;
  bob.created = t0;
  c.users.push_back(bob);

  c.apiTokens.push_back({fakeID(4), "phone", "sha256:0123", "rw", admin.id, t0});
  c.apiTokens.push_back({fakeID(5), "script", "sha256:4567", "ro", bob.id, t0});

  c.server.interface = "wg0";
  // Seed 0xFFFFFF keeps the server key apart from the peer keys, whose seeds start at 0 and at
  // 100000.
  c.server.privateKey = fakeKey(0xFFFFFF);
  c.server.keyCreated = t0;
  c.server.listenPort = 51820;
  c.server.mtu = 1420;
  c.server.ipv4 = "10.20.0.0/16";
  c.server.ipv6 = "fd11:5ee:bad:c0de::/64";
  c.server.ipv6Enabled = true;
  c.server.endpoint = "vpn.example.com";
  c.server.nat = true;
  c.server.peerToPeer = true;
  c.server.openPort = true;
  c.server.clientDefaults.dns = std::vector<std::string>{};
  c.server.clientDefaults.allowedIPs = std::vector<std::string>{"0.0.0.0/0", "::/0"};
  c.server.clientDefaults.keepalive = 25;

  // Each property cycles with its own modulus, so more combinations appear as peers grows. Peer 0
  // has a note, both keys, no keepalive and an active latency check; peer 4 is disabled and peer 6
  // has no public key.
  for (int i = 0; i < peers; ++i) {
    Peer p;
    p.id = fakeID(1000 + static_cast<uint32_t>(i));
    p.name = fmt::format("peer-{}", i);
    p.note = i % 3 == 0 ? fmt::format("laptop of user {}", i) : "";
    p.enabled = i % 5 != 4;
    p.publicKey = i % 7 == 6 ? "" : fakeKey(static_cast<uint32_t>(i));
    p.presharedKey = i % 2 == 0 ? fakeKey(static_cast<uint32_t>(i) + 100000) : "";
    const int host = i + 2;
    p.ipv4 = fmt::format("10.20.{}.{}", host / 256, host % 256);
    if (i % 4 == 1) p.dns = {"1.1.1.1"};
    if (i % 4 == 2) p.allowedIPs = {"10.0.0.0/8", "fd00::/8"};
    // i % 3 leaves keepalive absent for 0, sets it to zero for 1 and to 15 for 2.
    if (i % 3 == 1) p.keepalive = 0;
    if (i % 3 == 2) p.keepalive = 15;
    if (i % 6 == 0) p.latencyCheck = "active";
    p.created = Time::fromUnix(1765000000 + i);
    if (i % 2 == 1) p.configIssued = Time::fromUnix(1765001000 + i, 500);
    // Peers 3, 13, 23 and so on get a setup link; its second time is 86400 seconds after t0's
    // whole second.
    if (i % 10 == 3) p.setup = SetupLink{fmt::format("tok{}", i), "1234", t0, Time::fromUnix(1765086400), 2};
    c.peers.push_back(std::move(p));
  }

  c.log = {"info", 10, 5};
  c.stats = {48, 400, false};
  c.decoy = {true, "apache"};
  c.signin.requireMfa = true;
  return c;
}

}  // namespace tq::testing
