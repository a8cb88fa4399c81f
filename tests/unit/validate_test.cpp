/*
 * Tests validate() on whole configurations, plus the narrower validateUsername, validatePeerName
 * and validateHostList checks. Each validate case starts from validConfig, which passes every
 * rule, applies one mutation and compares the single message returned, so a case fails if some
 * other rule trips first. validate reports only the first broken rule, so EachRuleAndItsMessage is
 * listed in rule order and FirstBrokenRuleWins pins that order where two rules break at once.
 * Every failure must also be flagged isUser.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/validate.h"

namespace tq {
namespace {

// Two different public key strings; these tests only rely on their being unequal, as rule 33
// compares peers' keys.
const char* const kKeyA = "YDhDHexmtUWn4l2XoJCOcXhH+gXDfjPq+pD0vj3VpGE=";
const char* const kKeyB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// A complete configuration that passes every rule: two users, a token, two
// peers in 10.8.0.0/24.
Config validConfig() {
  Config c;
  // The self-signed TLS mode needs neither a domain nor certificate files, so no TLS rule fires in
  // the base config.
  c.version = 2;
  c.web.listen = ":443";
  c.web.tls.mode = "selfsigned";
  c.web.sessionHours = 12;

  User admin;
  admin.id = "6f1c2a4e-8d3b-4c5a-9e7f-1a2b3c4d5e6f";
  admin.username = "admin";
  User bob;
  bob.id = "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  bob.username = "bob";
  bob.note = "on call";
  // Two users, so duplicate-name and duplicate-id cases can be made by editing users[1] alone.
  c.users = {admin, bob};

  APIToken token;
  token.id = "d2c1b0a9-8f7e-4d6c-9b5a-4f3e2d1c0b9a";
  token.name = "phone";
  token.scope = "ro";
  // The token's owner is bob's id; changing or clearing userId breaks rule 27.
  token.userId = bob.id;
  c.apiTokens = {token};

  Server& s = c.server;
  s.interface = "wg0";
  s.listenPort = 51820;
  s.mtu = 1420;
  s.ipv4 = "10.8.0.0/24";
  s.ipv6 = "fd11:5ee:bad:c0de::/64";
  // Both lists are optional: a missing list (reset) and an empty one are each accepted further
  // down.
  s.clientDefaults.dns = std::vector<std::string>{"9.9.9.9", "149.112.112.112"};
  s.clientDefaults.allowedIPs = std::vector<std::string>{"0.0.0.0/0", "::/0"};

  Peer alpha;
  alpha.id = "5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170";
  alpha.name = "alpha";
  // Names, addresses and keys differ between the two peers, so rules 29, 32 and 33 pass until a
  // case copies one value onto the other peer.
  alpha.ipv4 = "10.8.0.2";
  alpha.publicKey = kKeyA;
  Peer beta;
  beta.id = "9f8e7d6c-5b4a-4392-a180-7f6e5d4c3b2a";
  beta.name = "beta";
  beta.ipv4 = "10.8.0.3";
  beta.publicKey = kKeyB;
  c.peers = {alpha, beta};

  // Positional order is level, maxSizeMB, maxFiles, as the "debug", 1000, 100 bound case also
  // shows.
  c.log = {"info", 10, 5};
  c.stats.hourlyHours = 48;
  c.stats.dailyDays = 400;
  c.decoy.page = "nginx";
  return c;
}

// mutate changes one part of a fresh validConfig; want is the exact message expected, or empty for
// acceptance.
struct Case {
  const char* name;
  std::function<void(Config&)> mutate;
  std::string want;  // empty: accepted
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so no mutation leaks into the next one.
    Config cfg = validConfig();
    c.mutate(cfg);
    auto st = validate(cfg);
    if (c.want.empty()) {
      // On an unexpected failure the message is printed to explain it.
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    // ASSERT returns from runCases itself, so an unexpected success also skips the remaining cases
    // and never reads error() from a success.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // Every rejected configuration must come back flagged isUser.
    EXPECT_TRUE(st.error().isUser());
  }
}

TEST(Validate, ValidBaseConfig) { EXPECT_TRUE(validate(validConfig()).has_value()); }

// One entry per rule, in the order the rules are checked.
TEST(Validate, EachRuleAndItsMessage) {
  // The number at the start of each name is the rule's place in checking order; range rules give
  // the same message at both bounds, e.g. listen port 0 and 65536.
  runCases({
      {"1 listen port 0", [](Config& c) { c.server.listenPort = 0; }, "listen port must be 1–65535"},
      {"1 listen port 65536", [](Config& c) { c.server.listenPort = 65536; }, "listen port must be 1–65535"},
      {"2 endpoint port", [](Config& c) { c.server.endpointPort = 65536; }, "endpoint port must be 0–65535"},
      {"2 negative endpoint port", [](Config& c) { c.server.endpointPort = -1; }, "endpoint port must be 0–65535"},
      {"3 MTU low", [](Config& c) { c.server.mtu = 1279; }, "MTU must be 1280–9000"},
      {"3 MTU high", [](Config& c) { c.server.mtu = 9001; }, "MTU must be 1280–9000"},
      {"4 interface 16 chars", [](Config& c) { c.server.interface = "wg0123456789abcd"; },
       "interface name must be 1–15 characters: letters, digits, _ and -"},
      {"4 interface blank", [](Config& c) { c.server.interface = "wg 0"; },
       "interface name must be 1–15 characters: letters, digits, _ and -"},
      {"4 interface empty", [](Config& c) { c.server.interface = ""; },
       "interface name must be 1–15 characters: letters, digits, _ and -"},
      {"5 /7", [](Config& c) { c.server.ipv4 = "10.0.0.0/7"; },
       "IPv4 network must be an IPv4 CIDR between /8 and /30"},
      {"5 /31", [](Config& c) { c.server.ipv4 = "10.8.0.0/31"; },
       "IPv4 network must be an IPv4 CIDR between /8 and /30"},
      {"5 IPv6 given", [](Config& c) { c.server.ipv4 = "fd00::/64"; },
       "IPv4 network must be an IPv4 CIDR between /8 and /30"},
      {"5 mapped IPv6 given", [](Config& c) { c.server.ipv4 = "::ffff:10.8.0.0/120"; },
       "IPv4 network must be an IPv4 CIDR between /8 and /30"},
      {"5 no prefix", [](Config& c) { c.server.ipv4 = "10.8.0.0"; },
       "IPv4 network must be an IPv4 CIDR between /8 and /30"},
      {"6 host bits", [](Config& c) { c.server.ipv4 = "10.8.0.1/24"; },
       "IPv4 network must be the network address, e.g. 10.8.0.0/24"},
      {"7 /112", [](Config& c) { c.server.ipv6 = "fd00::/112"; }, "IPv6 network must be an IPv6 CIDR of /96 or larger"},
      {"7 IPv4 given", [](Config& c) { c.server.ipv6 = "10.0.0.0/8"; },
       "IPv6 network must be an IPv6 CIDR of /96 or larger"},
      {"7 empty", [](Config& c) { c.server.ipv6 = ""; }, "IPv6 network must be an IPv6 CIDR of /96 or larger"},
      {"8 host bits", [](Config& c) { c.server.ipv6 = "fd00::1/64"; },
       "IPv6 network must be the network address, e.g. fd00::/64"},
      {"9 host and port", [](Config& c) { c.server.endpoint = "vpn.example.com:51820"; },
       "endpoint must be a host name or IP address without port"},
      {"9 bracketed IPv6 with port", [](Config& c) { c.server.endpoint = "[2001:db8::1]:51820"; },
       "endpoint must be a host name or IP address without port"},
      {"9 URL", [](Config& c) { c.server.endpoint = "https://vpn.example.com/"; },
       "endpoint must be a host name or IP address without port"},
      {"9 blank", [](Config& c) { c.server.endpoint = "vpn example"; },
       "endpoint must be a host name or IP address without port"},
      {"10 DNS", [](Config& c) { c.server.clientDefaults.dns = std::vector<std::string>{"9.9.9.9", "dns.quad9.net"}; },
       "DNS: \"dns.quad9.net\" is not an IP address"},
      {"11 AllowedIPs", [](Config& c) { c.server.clientDefaults.allowedIPs = std::vector<std::string>{"10.0.0.0"}; },
       "AllowedIPs: \"10.0.0.0\" is not a network in CIDR notation"},
      {"12 keepalive", [](Config& c) { c.server.clientDefaults.keepalive = 3601; }, "keepalive must be 0–3600 seconds"},
      {"12 negative keepalive", [](Config& c) { c.server.clientDefaults.keepalive = -1; },
       "keepalive must be 0–3600 seconds"},
      {"13 log size 0", [](Config& c) { c.log.maxSizeMB = 0; }, "log file size must be 1–1000 MB"},
      {"13 log size 1001", [](Config& c) { c.log.maxSizeMB = 1001; }, "log file size must be 1–1000 MB"},
      {"14 log files", [](Config& c) { c.log.maxFiles = 101; }, "kept log files must be 1–100"},
      {"15 log level case", [](Config& c) { c.log.level = "Info"; }, "log level must be debug, info, warn or error"},
      {"16 hourly", [](Config& c) { c.stats.hourlyHours = 23; }, "hourly traffic history must be 24–744 hours"},
      {"17 daily", [](Config& c) { c.stats.dailyDays = 3661; }, "daily traffic history must be 7–3660 days"},
      {"18 decoy", [](Config& c) { c.decoy.page = "iis"; }, "unknown decoy page \"iis\""},
      {"19 tls mode", [](Config& c) { c.web.tls.mode = "none"; }, "unknown tls.mode \"none\""},
      {"20 acme without domain", [](Config& c) { c.web.tls.mode = "acme"; }, "tls.domain is required for Let's Encrypt"},
      {"21 files without key",
       [](Config& c) {
         // Only certFile is set, and the missing keyFile alone is enough to break rule 21.
         c.web.tls.mode = "files";
         c.web.tls.certFile = "/etc/cert.pem";
       },
       "tls.certFile and tls.keyFile are required for mode \"files\""},
      {"22 no users", [](Config& c) { c.users.clear(); }, "at least one user is required"},
      {"23 user name", [](Config& c) { c.users[1].username = "-bob"; },
       "user \"-bob\": username must be 1–32 characters: letters, digits and . @ _ -, not starting with - or ."},
      {"23 user name quoted with escapes", [](Config& c) { c.users[1].username = "b\tob"; },
       "user \"b\\tob\": username must be 1–32 characters: letters, digits and . @ _ -, not starting with - or ."},
      {"24 names equal ignoring case",
       [](Config& c) {
         // Usernames collide regardless of case, and the message quotes the later entry's
         // spelling.
         c.users[0].username = "Alice";
         c.users[1].username = "alice";
       },
       "username \"alice\" is used twice"},
      {"25 duplicate id", [](Config& c) { c.users[1].id = c.users[0].id; }, "user \"bob\": missing or duplicate id"},
      {"25 missing id", [](Config& c) { c.users[0].id = ""; }, "user \"admin\": missing or duplicate id"},
      {"26 note 201 bytes", [](Config& c) { c.users[1].note = std::string(201, 'x'); },
       "user \"bob\": note must be at most 200 characters"},
      {"27 token owner", [](Config& c) { c.apiTokens[0].userId = "gone"; }, "API token \"phone\" belongs to no user"},
      {"28 peer name", [](Config& c) { c.peers[1].name = "server"; }, "peer \"server\": name \"server\" is reserved"},
      {"29 peer names equal", [](Config& c) { c.peers[1].name = "alpha"; }, "peer name \"alpha\" is used twice"},
      {"30 outside", [](Config& c) { c.peers[1].ipv4 = "10.8.1.3"; },
       "peer \"beta\": address 10.8.1.3 is outside 10.8.0.0/24"},
      {"30 not an address", [](Config& c) { c.peers[1].ipv4 = "10.8.0.03"; },
       "peer \"beta\": address 10.8.0.03 is outside 10.8.0.0/24"},
      {"30 prefix given", [](Config& c) { c.peers[1].ipv4 = "10.8.0.3/32"; },
       "peer \"beta\": address 10.8.0.3/32 is outside 10.8.0.0/24"},
      {"30 mapped IPv6", [](Config& c) { c.peers[1].ipv4 = "::ffff:10.8.0.3"; },
       "peer \"beta\": address ::ffff:10.8.0.3 is outside 10.8.0.0/24"},
      {"31 network address", [](Config& c) { c.peers[1].ipv4 = "10.8.0.0"; }, "peer \"beta\": address 10.8.0.0 is reserved"},
      {"31 server address", [](Config& c) { c.peers[1].ipv4 = "10.8.0.1"; }, "peer \"beta\": address 10.8.0.1 is reserved"},
      {"31 last address", [](Config& c) { c.peers[1].ipv4 = "10.8.0.255"; },
       "peer \"beta\": address 10.8.0.255 is reserved"},
      {"32 same address", [](Config& c) { c.peers[1].ipv4 = "10.8.0.2"; }, "address 10.8.0.2 is used twice"},
      {"33 same key", [](Config& c) { c.peers[1].publicKey = kKeyA; }, "peer \"beta\": public key is used by another peer"},
      {"34 peer DNS", [](Config& c) { c.peers[0].dns = {"fd00::53", "1.1.1"}; },
       "peer \"alpha\": DNS: \"1.1.1\" is not an IP address"},
      {"35 peer AllowedIPs", [](Config& c) { c.peers[0].allowedIPs = {"10.0.0.0/33"}; },
       "peer \"alpha\": AllowedIPs: \"10.0.0.0/33\" is not a network in CIDR notation"},
      {"36 peer keepalive", [](Config& c) { c.peers[0].keepalive = 3601; },
       "peer \"alpha\": keepalive must be 0–3600 seconds"},
      {"36 negative peer keepalive", [](Config& c) { c.peers[0].keepalive = -5; },
       "peer \"alpha\": keepalive must be 0–3600 seconds"},
      {"37 latency check", [](Config& c) { c.peers[0].latencyCheck = "off"; },
       "peer \"alpha\": latency check must be off, active or always"},
  });
}

// Each case breaks two rules and expects the earlier one's message, fixing the order: server
// settings, then log, stats, decoy and TLS, then each user in turn, tokens, then each peer in
// turn.
TEST(Validate, FirstBrokenRuleWins) {
  runCases({
      {"server before log",
       [](Config& c) {
         c.log.level = "loud";
         // MTU (rule 3) and log level (rule 15) are both broken; MTU is reported.
         c.server.mtu = 100;
       },
       "MTU must be 1280–9000"},
      {"settings before users",
       [](Config& c) {
         c.users.clear();
         // The empty decoy page (rule 18) is reported even though the user list is empty too (rule
         // 22).
         c.decoy.page = "";
       },
       "unknown decoy page \"\""},
      // All rules of one user run before the next user's.
      {"first user's note before second user's name",
       [](Config& c) {
         c.users[0].note = std::string(300, 'n');
         // The first user's note (rule 26) fails before the second user's empty name reaches rule
         // 23.
         c.users[1].username = "";
       },
       "user \"admin\": note must be at most 200 characters"},
      {"users before tokens",
       [](Config& c) {
         c.apiTokens[0].userId = "";
         // bob's empty id (rule 25) is reported; the token without an owner only comes up at rule
         // 27.
         c.users[1].id = "";
       },
       "user \"bob\": missing or duplicate id"},
      {"tokens before peers",
       [](Config& c) {
         c.apiTokens[0].userId = "";
         // The empty peer name would break rule 28, but the token rule runs first.
         c.peers[0].name = "";
       },
       "API token \"phone\" belongs to no user"},
      {"first peer's latency check before second peer's name",
       [](Config& c) {
         c.peers[0].latencyCheck = "never";
         // "1" is only digits, yet alpha's latency check is reported because all of one peer's
         // rules run before the next peer's.
         c.peers[1].name = "1";
       },
       "peer \"alpha\": latency check must be off, active or always"},
      {"duplicate names are reported at the later entry",
       [](Config& c) {
         c.peers[0].name = "x";
         c.peers[1].name = "x";
         // beta also reuses alpha's address, but the duplicate name (rule 29) comes before the
         // duplicate address (rule 32) and is reported at the second peer.
         c.peers[1].ipv4 = "10.8.0.2";
       },
       "peer name \"x\" is used twice"},
  });
}

// Values at each bound, and forms that look odd but are accepted.
TEST(Validate, AcceptedEdgeCases) {
  runCases({
      {"IPv6 endpoint", [](Config& c) { c.server.endpoint = "2001:db8::1"; }, ""},
      {"host name endpoint", [](Config& c) { c.server.endpoint = "vpn.example.com"; }, ""},
      // Without a blank, slash or colon the endpoint is taken as a host name.
      {"unchecked endpoint", [](Config& c) { c.server.endpoint = "not_really@host"; }, ""},
      {"IPv4 bounds", [](Config& c) { c.server.ipv4 = "10.0.0.0/8"; }, ""},
      {"/30",
       [](Config& c) {
         // A /30 holds .0 to .3; with .0, .1 and .3 reserved only .2 is left, so alpha keeps it
         // and beta is dropped.
         c.server.ipv4 = "10.8.0.0/30";
         c.peers.pop_back();
       },
       ""},
      {"/96 IPv6", [](Config& c) { c.server.ipv6 = "fd00:1:2:3::/96"; }, ""},
      {"ports and MTU bounds",
       [](Config& c) {
         c.server.listenPort = 65535;
         // endpointPort may be 0 (range 0–65535), while listenPort must be at least 1.
         c.server.endpointPort = 0;
         c.server.mtu = 9000;
       },
       ""},
      {"missing and empty client lists",
       [](Config& c) {
         // A missing DNS list and an empty AllowedIPs list both pass.
         c.server.clientDefaults.dns.reset();
         c.server.clientDefaults.allowedIPs = std::vector<std::string>{};
       },
       ""},
      {"zoned DNS, networks with host bits",
       [](Config& c) {
         // Client host lists accept a zone on an address and networks with host bits set, unlike
         // server.ipv4 and ipv6 (rules 6 and 8).
         c.server.clientDefaults.dns = std::vector<std::string>{"fe80::53%eth0"};
         c.peers[0].allowedIPs = {"10.1.2.3/8", "2001:db8::1/64"};
       },
       ""},
      {"peers Alice and alice",
       [](Config& c) {
         // Peer names collide only when equal in case, unlike usernames, and only lower-case
         // "server" is reserved.
         c.peers[0].name = "Alice";
         c.peers[1].name = "alice";
       },
       ""},
      {"peer named Server", [](Config& c) { c.peers[0].name = "Server"; }, ""},
      {"peers without keys",
       [](Config& c) {
         // Empty keys are not counted as duplicates by rule 33.
         c.peers[0].publicKey = "";
         c.peers[1].publicKey = "";
       },
       ""},
      {"first and last peer addresses",
       [](Config& c) {
         // .2 and .254 are the lowest and highest addresses rule 31 leaves in the /24.
         c.peers[0].ipv4 = "10.8.0.2";
         c.peers[1].ipv4 = "10.8.0.254";
       },
       ""},
      // 100 two-byte characters are 200 bytes.
      {"note of 200 bytes",
       [](Config& c) {
         c.users[0].note.clear();
         for (int i = 0; i < 100; ++i) c.users[0].note += "\xc3\xa9";
       },
       ""},
      {"peer keepalive 0 and latency checks",
       [](Config& c) {
         // keepalive 0 is the lower bound, and active and always are the other accepted latency
         // check values.
         c.peers[0].keepalive = 0;
         c.peers[0].latencyCheck = "active";
         c.peers[1].latencyCheck = "always";
       },
       ""},
      {"tls modes",
       [](Config& c) {
         // Positional fields: mode comes first and domain second (see the acme case), and the last
         // two paths are what mode "files" needs to pass rule 21.
         c.web.tls = {"files", "", "", false, "/c.pem", "/k.pem"};
       },
       ""},
      {"acme with domain", [](Config& c) { c.web.tls = {"acme", "vpn.example.com", "", false, "", ""}; }, ""},
      {"tls off and other bounds",
       [](Config& c) {
         // Upper bounds for log size, log files and hourly history, the lower bound for daily
         // history, tls off and decoy "private".
         c.web.tls.mode = "off";
         c.log = {"debug", 1000, 100};
         c.stats.hourlyHours = 744;
         c.stats.dailyDays = 7;
         c.decoy.page = "private";
         c.server.clientDefaults.keepalive = 3600;
       },
       ""},
      {"no tokens, no peers",
       [](Config& c) {
         // Tokens and peers may be empty; only users need at least one entry.
         c.apiTokens.clear();
         c.peers.clear();
       },
       ""},
  });

  // 101 two-byte characters are 202 bytes and are refused although 101 characters are under 200,
  // so the note limit counts bytes.
  Config c = validConfig();
  c.users[0].note.clear();
  for (int i = 0; i < 101; ++i) c.users[0].note += "\xc3\xa9";
  auto st = validate(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "user \"admin\": note must be at most 200 characters");
}

// Usernames are 1–32 ASCII letters, digits and . @ _ -, and may start with anything but - or .;
// the 32-character string passes and its 33-character version fails. Every rejection gives the
// same message.
TEST(ValidateUsername, AcceptedAndRejected) {
  for (const char* ok : {"admin", "a", "Alice.Smith", "ops@example.org", "_svc", "user-1", "0", "9lives",
                         "abcdefghijklmnopqrstuvwxyz012345"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(validateUsername(ok).has_value());
  }
  for (const char* bad : {"", "-admin", ".admin", "ad min", "admin!", "jos\xc3\xa9", "abcdefghijklmnopqrstuvwxyz0123456",
                          "a/b", "a:b"}) {
    SCOPED_TRACE(bad);
    auto st = validateUsername(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "username must be 1–32 characters: letters, digits and . @ _ -, not starting with - or .");
    EXPECT_TRUE(st.error().isUser());
  }
}

// Peer names have separate messages, tested in order: characters and length, then all digits, then
// a leading - or ., then the reserved name. "0" passes the first check and fails as only digits,
// while "Server" is accepted.
TEST(ValidatePeerName, RulesInOrder) {
  for (const char* ok : {"laptop", "Server", "server1", "1phone", "a.b@c_d-e", "_", "x-", "abcdefghijklmnopqrstuvwxyz012345"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(validatePeerName(ok).has_value());
  }
  struct Bad {
    const char *name, *want;
  };
  const Bad cases[] = {
      {"", "name must be 1–32 characters: letters, digits and . @ _ -"},
      {"abcdefghijklmnopqrstuvwxyz0123456", "name must be 1–32 characters: letters, digits and . @ _ -"},
      {"my phone", "name must be 1–32 characters: letters, digits and . @ _ -"},
      {"caf\xc3\xa9", "name must be 1–32 characters: letters, digits and . @ _ -"},
      {"123", "name cannot be only digits"},
      {"0", "name cannot be only digits"},
      {".hidden", "name cannot start with - or ."},
      {"-x", "name cannot start with - or ."},
      {"server", "name \"server\" is reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validatePeerName(c.name);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// Messages start with the label argument ("L" here); networks=true demands CIDR entries, false
// demands bare addresses. A zone is refused on either side of the prefix, and "/08" fails for its
// leading zero.
TEST(ValidateHostList, AddressesAndNetworks) {
  struct HostCase {
    std::vector<std::string> entries;
    bool networks;
    std::string want;  // empty: accepted
  };
  const HostCase cases[] = {
      {{}, false, ""},
      {{"9.9.9.9", "2620:fe::fe", "fe80::1%wg0"}, false, ""},
      {{"10.0.0.0/8", "10.1.2.3/8", "::/0", "2001:db8::1/128"}, true, ""},
      {{"9.9.9.9", "dns.google", "x"}, false, "L: \"dns.google\" is not an IP address"},
      {{"9.9.9.9/32"}, false, "L: \"9.9.9.9/32\" is not an IP address"},
      {{" 9.9.9.9"}, false, "L: \" 9.9.9.9\" is not an IP address"},
      {{""}, false, "L: \"\" is not an IP address"},
      {{"10.0.0.0/8", "10.0.0.1"}, true, "L: \"10.0.0.1\" is not a network in CIDR notation"},
      {{"fe80::/10%eth0"}, true, "L: \"fe80::/10%eth0\" is not a network in CIDR notation"},
      {{"fe80::%eth0/10"}, true, "L: \"fe80::%eth0/10\" is not a network in CIDR notation"},
      {{"10.0.0.0/08"}, true, "L: \"10.0.0.0/08\" is not a network in CIDR notation"},
  };
  for (const auto& c : cases) {
    // want is the trace label, so accepted cases share the empty label and rejected cases are told
    // apart by their message.
    SCOPED_TRACE(c.want);
    auto st = validateHostList(c.entries, "L", c.networks);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tq
