/*
 * Tests the JSON configuration codec from both ends. richConfig builds a Config with every field
 * set, and it goes through configText and parseConfigText and through encodeConfig and
 * decodeConfig, checking equality and identical re-encoding. Table-driven cases fix the exact file
 * text, which keys are left out when empty, how decoding treats letter case, repeated keys and
 * null, and the exact error message with its path for each kind of wrong value. A last test feeds
 * random bytes and mutated files from a fixed seed and requires that every text that decodes
 * round-trips unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include <boost/json.hpp>

#include "config/codec.h"
#include "config/config.h"
#include "util/json.h"

namespace tq {
namespace {

namespace json = boost::json;

// Dereferences the parse result unchecked; it is only given fixed RFC 3339 texts in this file.
Time at(std::string_view text) { return *Time::parseRFC3339(text); }

// Lets byte fields be written inline as brace lists.
Bytes bytes(std::initializer_list<uint8_t> b) { return Bytes(b); }

// Every field set to a non-empty value, with the variants that are easy to
// lose on the way through the file: a peer with keepalive 0 next to one
// without, an explicitly empty allowedIPs default, geoip false.
Config richConfig() {
  Config cfg;
  cfg.version = 2;
  cfg.web = {"0.0.0.0:443", ":80", {"acme", "vpn.example.org", "ops@example.org", true, "/c.pem", "/k.pem"}, 12};

  Credential cred;
  cred.id = bytes({1, 2, 3, 250});
  cred.publicKey = bytes({0xa5, 0x01, 0x02, 0x03, 0x26});
  cred.attestationType = "none";
  cred.attestationFormat = "packed";
  cred.transport = {"internal", "hybrid"};
  cred.flags = {true, true, true, false};
  cred.authenticator = {bytes({0xad, 0xce, 0x00, 0x02}), 4294967295u, true, "platform"};
  cred.attestation = {bytes({'{', '}'}), bytes({9, 9}), bytes({7}), -7, bytes({0xa0})};
  // 4294967295 and 18446744073709551615 are the upper ends of the ranges that the error cases
  // below report for signCount and minPinLength.
  cred.extensions = {true, false, true, false, true, "userVerificationRequired", 18446744073709551615ull};

  UserMFA mfa;
  mfa.totpSecret = "JBFHX9CSUMMI2IFV";
  // The nine-digit fraction checks that times keep nanosecond precision through the text.
  mfa.totpAdded = at("2026-01-02T03:04:05.000000006Z");
  mfa.keys = {MFAKey{"8a7c1f2e-0b1d-4e5f-9a6b-7c8d9e0f1a2b", "Laptop <touch>", true,
                     at("2026-01-03T00:00:00Z"), at("2026-02-01T10:00:00.25Z"), cred}};
  mfa.recoveryCodes = {"sha256:aa", "sha256:bb"};
  mfa.handle = bytes({0, 1, 2, 3, 4, 5, 6, 7});

  // The second user has empty strings, false and no mfa, which covers the keys left out or written
  // empty.
  cfg.users = {
      User{"0e4f9b1c-1d2e-4f3a-8b4c-5d6e7f8a9b0c", "admin", "first & only", "$argon2id$v=19$m=65536,t=3,p=2$x$y",
           true, at("2025-12-31T23:59:59.999999999Z"), mfa},
      User{"1e4f9b1c-1d2e-4f3a-8b4c-5d6e7f8a9b0c", "ops", "", "", false, at("2026-01-01T00:00:00Z"), std::nullopt},
  };
  cfg.apiTokens = {APIToken{"2e4f9b1c-1d2e-4f3a-8b4c-5d6e7f8a9b0c", "phone app", "sha256:0123abcd", "rw",
                            cfg.users[0].id, at("2026-03-01T12:00:00Z")}};
  // The clientDefaults allowedIPs list is set but empty, which the codec writes as [] and keeps
  // apart from an unset list written as null.
  cfg.server = {"wg0", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", at("2026-01-01T00:00:00Z"),
                51820, 1420, "10.44.0.0/24", "fd44::/96", true, "vpn.example.org", 443, "eth0", "eth1",
                true, true, false, true,
                ClientDefaults{std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111"},
                               std::vector<std::string>{}, 25}};

  Peer full;
  full.id = "3e4f9b1c-1d2e-4f3a-8b4c-5d6e7f8a9b0c";
  full.name = "laptop.home";
  // A raw newline, a multi-byte UTF-8 sequence and a closing script tag must survive escaping and
  // unescaping unchanged.
  full.note = "line\nbreak \xe2\x80\xa8 and </script>";
  full.enabled = true;
  full.publicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  full.presharedKey = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
  full.ipv4 = "10.44.0.2";
  full.dns = {"9.9.9.9"};
  full.allowedIPs = {"10.0.0.0/8", "::/0"};
  // keepalive 0 here sits beside plain's unset keepalive; the file must keep the two apart.
  full.keepalive = 0;
  full.latencyCheck = "always";
  full.created = at("2026-04-01T00:00:00Z");
  full.configIssued = at("2026-04-01T00:00:01.5Z");
  full.setup = SetupLink{"tok_abc", "1234", at("2026-04-01T00:00:00Z"), at("2026-04-02T00:00:00Z"), 2};

  Peer plain;
  plain.id = "4e4f9b1c-1d2e-4f3a-8b4c-5d6e7f8a9b0c";
  plain.name = "phone";
  plain.ipv4 = "10.44.0.3";
  plain.created = at("2026-04-03T00:00:00Z");

  cfg.peers = {full, plain};
  cfg.log = {"debug", 10, 5};
  cfg.stats = {48, 90, false};
  cfg.decoy = {true, "nginx"};
  cfg.signin = {true};
  return cfg;
}

TEST(ConfigCodec, RichConfigSurvivesTextAndReencodesIdentically) {
  const Config cfg = richConfig();
  const std::string text = configText(cfg);
  Result<Config> back = parseConfigText(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, cfg);
  // Re-encoding the parsed value must give the same text, so the output order and formatting are
  // fixed.
  EXPECT_EQ(configText(*back), text);

  // The clone path (value to value, no text) gives the same.
  Result<Config> copy = decodeConfig(encodeConfig(cfg));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, cfg);
}

// Pins the whole text: two-space indent, a final line feed and the member order. The admin record
// is not written and an unset keyCreated is written as year 1. The offset time 07:04:21+02:00
// comes out as 05:04:21Z, an unset geoip is left out, and only mode remains of the tls record when
// its other members are empty.
TEST(ConfigCodec, WritesTheExactFileText) {
  Config cfg;
  cfg.version = 2;
  cfg.web = {":443", "", {"selfsigned", "", "", false, "", ""}, 12};
  cfg.users = {User{"u1", "admin", "", "", false, at("2026-06-15T05:04:21.5Z"), std::nullopt}};
  cfg.admin = Admin{"old", "hash"};
  cfg.server.interface = "wg0";
  cfg.server.listenPort = 51820;
  cfg.server.mtu = 1420;
  cfg.server.ipv4 = "10.8.0.0/24";
  cfg.server.nat = true;
  cfg.server.clientDefaults = {std::vector<std::string>{"1.1.1.1"}, std::vector<std::string>{}, 25};
  Peer peer;
  peer.id = "p1";
  peer.name = "phone";
  peer.enabled = true;
  peer.ipv4 = "10.8.0.2";
  peer.keepalive = 0;
  peer.created = at("2026-06-15T07:04:21+02:00");
  cfg.peers = {peer};
  cfg.log = {"info", 10, 5};
  cfg.stats = {48, 90, std::nullopt};
  cfg.decoy = {false, "nginx"};

  EXPECT_EQ(configText(cfg), R"({
  "version": 2,
  "web": {
    "listen": ":443",
    "httpListen": "",
    "tls": {
      "mode": "selfsigned"
    },
    "sessionHours": 12
  },
  "users": [
    {
      "id": "u1",
      "username": "admin",
      "passwordHash": "",
      "created": "2026-06-15T05:04:21.5Z"
    }
  ],
  "apiTokens": [],
  "server": {
    "interface": "wg0",
    "privateKey": "",
    "keyCreated": "0001-01-01T00:00:00Z",
    "listenPort": 51820,
    "mtu": 1420,
    "ipv4": "10.8.0.0/24",
    "ipv6": "",
    "ipv6Enabled": false,
    "endpoint": "",
    "endpointPort": 0,
    "uplinkV4": "",
    "uplinkV6": "",
    "nat": true,
    "peerToPeer": false,
    "lanAccess": false,
    "openPort": false,
    "clientDefaults": {
      "dns": [
        "1.1.1.1"
      ],
      "allowedIPs": [],
      "keepalive": 25
    }
  },
  "peers": [
    {
      "id": "p1",
      "name": "phone",
      "note": "",
      "enabled": true,
      "publicKey": "",
      "ipv4": "10.8.0.2",
      "keepalive": 0,
      "created": "2026-06-15T05:04:21Z"
    }
  ],
  "log": {
    "level": "info",
    "maxSizeMB": 10,
    "maxFiles": 5
  },
  "stats": {
    "hourlyHours": 48,
    "dailyDays": 90
  },
  "decoy": {
    "enabled": false,
    "page": "nginx"
  },
  "signin": {
    "requireMfa": false
  }
}
)");
}

// Which keys are written, for records in their emptiest useful state.
TEST(ConfigCodec, OmitsEmptyFieldsOnlyWhereMarked) {
  // change is a std::function because some of the lambdas capture withKey by reference.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string pointer;  // JSON pointer into the encoded config
    std::string want;     // compact JSON at that pointer
  };
  // Gives the config exactly one user with an mfa record holding one key and returns a reference
  // into c. The reference stays valid only while c.users and the key list are not resized.
  const auto withKey = [](Config& c) -> MFAKey& {
    c.users.resize(1);
    c.users[0].mfa.emplace().keys.resize(1);
    return c.users[0].mfa->keys[0];
  };
  // A zero Time is written as the first second of year 1, in UTC.
  const std::string zeroTime = "\"0001-01-01T00:00:00Z\"";
  const Case cases[] = {
      {"zero config; admin never written", [](Config& c) { c.admin = Admin{"root", "h"}; }, "",
       R"({"version":0,"web":{"listen":"","httpListen":"","tls":{"mode":""},"sessionHours":0},)"
       R"("users":[],"apiTokens":[],"server":{"interface":"","privateKey":"","keyCreated":"0001-01-01T00:00:00Z",)"
       R"("listenPort":0,"mtu":0,"ipv4":"","ipv6":"","ipv6Enabled":false,"endpoint":"","endpointPort":0,)"
       R"("uplinkV4":"","uplinkV6":"","nat":false,"peerToPeer":false,"lanAccess":false,"openPort":false,)"
       R"("clientDefaults":{"dns":null,"allowedIPs":null,"keepalive":0}},"peers":[],)"
       R"("log":{"level":"","maxSizeMB":0,"maxFiles":0},"stats":{"hourlyHours":0,"dailyDays":0},)"
       R"("decoy":{"enabled":false,"page":""},"signin":{"requireMfa":false}})"},
      {"zero user", [](Config& c) { c.users.resize(1); }, "/users/0",
       R"({"id":"","username":"","passwordHash":"","created":)" + zeroTime + "}"},
      {"user with empty mfa", [](Config& c) { c.users.resize(1); c.users[0].mfa.emplace(); }, "/users/0/mfa", "{}"},
      {"zero token", [](Config& c) { c.apiTokens.resize(1); }, "/apiTokens/0",
       R"({"id":"","name":"","hash":"","scope":"","userId":"","created":)" + zeroTime + "}"},
      {"zero peer; empty override lists dropped",
       [](Config& c) { c.peers.resize(1); c.peers[0].dns = {}; c.peers[0].allowedIPs = {}; }, "/peers/0",
       R"({"id":"","name":"","note":"","enabled":false,"publicKey":"","ipv4":"","created":)" + zeroTime + "}"},
      {"peer keepalive 0 kept", [](Config& c) { c.peers.resize(1); c.peers[0].keepalive = 0; }, "/peers/0/keepalive",
       "0"},
      {"zero setup link", [](Config& c) { c.peers.resize(1); c.peers[0].setup.emplace(); }, "/peers/0/setup",
       R"({"token":"","created":)" + zeroTime + R"(,"expires":)" + zeroTime + "}"},
      {"empty client defaults", [](Config& c) { c.server.clientDefaults.dns.emplace(); c.server.clientDefaults.allowedIPs.emplace(); },
       "/server/clientDefaults", R"({"dns":[],"allowedIPs":[],"keepalive":0})"},
      {"geoip false kept", [](Config& c) { c.stats.geoip = false; }, "/stats",
       R"({"hourlyHours":0,"dailyDays":0,"geoip":false})"},
      {"geoip true kept", [](Config& c) { c.stats.geoip = true; }, "/stats/geoip", "true"},
      {"zero passkey", [&](Config& c) { withKey(c); }, "/users/0/mfa/keys/0",
       R"({"id":"","name":"","passkey":false,"created":)" + zeroTime +
           R"(,"credential":{"id":"","publicKey":"","flags":{"userPresent":false,"userVerified":false,)"
           R"("backupEligible":false,"backupState":false},"authenticator":{},"attestation":{}}})"},
      {"extension false kept", [&](Config& c) { withKey(c).credential.extensions.rk = false; },
       "/users/0/mfa/keys/0/credential/extensions", R"({"rk":false})"},
      {"extension zero pin length kept", [&](Config& c) { withKey(c).credential.extensions.minPinLength = 0; },
       "/users/0/mfa/keys/0/credential/extensions", R"({"minPinLength":0})"},
      {"extension text alone", [&](Config& c) { withKey(c).credential.extensions.credProtect = "x"; },
       "/users/0/mfa/keys/0/credential/extensions", R"({"credProtect":"x"})"},
      {"authenticator members", [&](Config& c) { withKey(c).credential.authenticator.signCount = 7; },
       "/users/0/mfa/keys/0/credential/authenticator", R"({"signCount":7})"},
      {"byte strings as padded Base64", [&](Config& c) { withKey(c).credential.id = bytes({0xfb, 0xff}); },
       "/users/0/mfa/keys/0/credential/id", R"("+/8=")"},
  };
  // Every case starts from a zero Config. An empty pointer selects the whole document, and a
  // pointer that is not found gives nullptr.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    c.change(cfg);
    const json::value encoded = encodeConfig(cfg);
    boost::system::error_code ec;
    const json::value* at = encoded.find_pointer(c.pointer, ec);
    ASSERT_NE(at, nullptr) << c.pointer << " missing in " << compactJSON(encoded);
    // The comparison is on compact text, so member order counts as well as content.
    EXPECT_EQ(compactJSON(*at), c.want);
  }
}

// want is applied to a zero Config and compared whole, so a field the case does not name must stay
// at its zero value.
TEST(ConfigCodec, DecodesByTheFileRules) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(Config&)> want;  // applied to a zero Config
  };
  const Case cases[] = {
      {"empty object", "{}", [](Config&) {}},
      {"null document", "null", [](Config&) {}},
      {"capitalised key", R"({"server":{"ListenPort":51820}})", [](Config& c) { c.server.listenPort = 51820; }},
      {"any letter case", R"({"SERVER":{"LISTENPORT":1,"clientdefaults":{"KeepAlive":5}}})",
       [](Config& c) { c.server.listenPort = 1; c.server.clientDefaults.keepalive = 5; }},
      {"later spelling wins", R"({"server":{"listenPort":1,"ListenPort":2}})",
       [](Config& c) { c.server.listenPort = 2; }},
      {"earlier spelling loses", R"({"server":{"ListenPort":2,"listenPort":1}})",
       [](Config& c) { c.server.listenPort = 1; }},
      {"record met twice is merged", R"({"server":{"mtu":1420},"Server":{"listenPort":1}})",
       [](Config& c) { c.server.mtu = 1420; c.server.listenPort = 1; }},
      {"unknown keys ignored", R"({"bogus":{"x":[1,{}]},"server":{"extra":"y","mtu":1},"peers":[{"what":null}]})",
       [](Config& c) { c.server.mtu = 1; c.peers.resize(1); }},
      {"null is the zero value", R"({"version":null,"users":null,"server":{"mtu":5,"MTU":null},"peers":[null]})",
       [](Config& c) { c.peers.resize(1); }},
      {"client default lists: [] is empty, null absent",
       R"({"server":{"clientDefaults":{"dns":[],"allowedIPs":null}}})",
       [](Config& c) { c.server.clientDefaults.dns.emplace(); }},
      {"client default list with values", R"({"server":{"clientDefaults":{"allowedIPs":["0.0.0.0/0"]}}})",
       [](Config& c) { c.server.clientDefaults.allowedIPs = std::vector<std::string>{"0.0.0.0/0"}; }},
      {"peer keepalive 0 is present", R"({"peers":[{"keepalive":0},{}]})",
       [](Config& c) { c.peers.resize(2); c.peers[0].keepalive = 0; }},
      {"geoip false is present", R"({"stats":{"geoip":false}})", [](Config& c) { c.stats.geoip = false; }},
      {"empty mfa record is present", R"({"users":[{"mfa":{}}]})",
       [](Config& c) { c.users.resize(1); c.users[0].mfa.emplace(); }},
      {"admin of format 1 is read", R"({"admin":{"username":"root","passwordHash":"h"}})",
       [](Config& c) { c.admin = Admin{"root", "h"}; }},
      {"integer limits", R"({"version":-9223372036854775808,"users":[{"mfa":{"keys":[{"credential":{)"
                         R"("authenticator":{"signCount":4294967295},"extensions":{"minPinLength":18446744073709551615}}}]}}]})",
       [](Config& c) {
         // The text -9223372036854775808 must decode to exactly INT64_MIN.
         c.version = INT64_MIN;
         c.users.resize(1);
         Credential& cred = c.users[0].mfa.emplace().keys.emplace_back().credential;
         cred.authenticator.signCount = 4294967295u;
         cred.extensions.minPinLength = 18446744073709551615ull;
       }},
      {"negative zero is an integer", R"({"version":-0})", [](Config&) {}},
      {"byte strings", R"({"users":[{"mfa":{"handle":"AAEC/w=="}}]})",
       [](Config& c) { c.users.resize(1); c.users[0].mfa.emplace().handle = bytes({0, 1, 2, 255}); }},
      {"times with offsets land in UTC", R"({"peers":[{"created":"2026-06-15T07:04:21.5+02:00"}]})",
       [](Config& c) { c.peers.resize(1); c.peers[0].created = at("2026-06-15T05:04:21.5Z"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parseConfigText(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    Config want;
    c.want(want);
    // Any keys the decoder did not recognise must have left no trace.
    EXPECT_EQ(*got, want);
  }
}

// Paths use the field's canonical spelling: ListenPort is reported as server.listenPort. Array
// members appear as [i]. Non-integer numbers are printed as read, so 1e2 shows as 100.0 and a
// number too large for any integer type as 1e+20.
TEST(ConfigCodec, WrongValuesFailWithTheirPath) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"server":{"listenPort":"51820"}})", "server.listenPort: expected an integer, got a string"},
      {R"({"server":{"ListenPort":true}})", "server.listenPort: expected an integer, got a boolean"},
      {R"({"version":1.5})", "version: expected an integer, got 1.5"},
      {R"({"version":1.0})", "version: expected an integer, got 1.0"},
      {R"({"version":1e2})", "version: expected an integer, got 100.0"},
      {R"({"version":99999999999999999999})", "version: expected an integer, got 1e+20"},
      {R"({"version":9223372036854775808})",
       "version: integer 9223372036854775808 out of range -9223372036854775808 to 9223372036854775807"},
      {R"({"users":[{"mfa":{"keys":[{"credential":{"authenticator":{"signCount":4294967296}}}]}}]})",
       "users[0].mfa.keys[0].credential.authenticator.signCount: integer 4294967296 out of range 0 to 4294967295"},
      {R"({"users":[{"mfa":{"keys":[{"credential":{"authenticator":{"signCount":-1}}}]}}]})",
       "users[0].mfa.keys[0].credential.authenticator.signCount: integer -1 out of range 0 to 4294967295"},
      {R"({"users":[{"mfa":{"keys":[{"credential":{"extensions":{"minPinLength":-4}}}]}}]})",
       "users[0].mfa.keys[0].credential.extensions.minPinLength: integer -4 out of range 0 to 18446744073709551615"},
      {R"({"peers":[{},{},{},{"name":5}]})", "peers[3].name: expected a string, got a number"},
      {R"({"peers":[{"keepalive":2.5}]})", "peers[0].keepalive: expected an integer, got 2.5"},
      {R"({"peers":[{"dns":"1.1.1.1"}]})", "peers[0].dns: expected an array, got a string"},
      {R"({"server":{"clientDefaults":{"dns":["1.1.1.1",2]}}})",
       "server.clientDefaults.dns[1]: expected a string, got a number"},
      {R"({"peers":{}})", "peers: expected an array, got an object"},
      {R"({"peers":[[]]})", "peers[0]: expected an object, got an array"},
      {R"({"web":[]})", "web: expected an object, got an array"},
      {R"({"web":{"tls":"off"}})", "web.tls: expected an object, got a string"},
      {R"({"signin":{"requireMfa":"yes"}})", "signin.requireMfa: expected a boolean, got a string"},
      {R"({"stats":{"geoip":0}})", "stats.geoip: expected a boolean, got a number"},
      {R"({"peers":[{"setup":{"created":5}}]})",
       "peers[0].setup.created: expected an RFC 3339 time text, got a number"},
      {R"({"peers":[{"created":"yesterday"}]})",
       "peers[0].created: parse time \"yesterday\": not in the form YYYY-MM-DDTHH:MM:SSZ"},
      {R"({"users":[{"mfa":{"keys":[{"credential":{"id":"AAEC/w"}}]}}]})",
       "users[0].mfa.keys[0].credential.id: invalid standard Base64 text \"AAEC/w\""},
      {R"({"users":[{"mfa":{"handle":"AAEC_w=="}}]})",
       "users[0].mfa.handle: invalid standard Base64 text \"AAEC_w==\""},
      {R"({"users":[{"mfa":{"handle":7}}]})", "users[0].mfa.handle: expected a Base64 text, got a number"},
      {R"({"admin":{"username":1}})", "admin.username: expected a string, got a number"},
      // A bad value fails the decode even when a later spelling would fix it.
      {R"({"version":"2","Version":2})", "version: expected an integer, got a string"},
      {"[]", "expected an object, got an array"},
      {"2", "expected an object, got a number"},
      {"{", "invalid JSON at line 1, column 2: unexpected end of input"},
      {"{\n  \"version\": 2,\n}", "invalid JSON at line 3, column 1: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> got = parseConfigText(c.text);
    // Every text here must be rejected, and the message must match exactly, path included.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// passwordSet is true once any user has a hash. geoEnabled is true when geoip is unset or true and
// false only when it is false. peerByID returns the index of the peer whose id matches with letter
// case counted, and nullopt for an unknown or empty id.
TEST(ConfigDerived, PasswordGeolocationAndPeerLookup) {
  Config cfg;
  EXPECT_FALSE(passwordSet(cfg));
  cfg.users = {User{}, User{}};
  EXPECT_FALSE(passwordSet(cfg));
  cfg.users[1].passwordHash = "$argon2id$...";
  EXPECT_TRUE(passwordSet(cfg));

  EXPECT_TRUE(geoEnabled(cfg));
  cfg.stats.geoip = true;
  EXPECT_TRUE(geoEnabled(cfg));
  cfg.stats.geoip = false;
  EXPECT_FALSE(geoEnabled(cfg));

  cfg.peers.resize(3);
  cfg.peers[0].id = "a";
  cfg.peers[1].id = "b";
  cfg.peers[2].id = "B";
  EXPECT_EQ(peerByID(cfg, "b"), 1u);
  EXPECT_EQ(peerByID(cfg, "B"), 2u);
  EXPECT_EQ(peerByID(cfg, "c"), std::nullopt);
  EXPECT_EQ(peerByID(cfg, ""), std::nullopt);
}

// Damaged files must fail with an error, never crash; anything that does
// decode must survive another save and load unchanged.
TEST(ConfigCodecFuzz, RandomBytesAndMutatedFilesNeverCrash) {
  // The fixed seed makes every run mutate the same way. pick returns a value from 0 to n - 1.
  std::mt19937 rng(7);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int decoded = 0;
  const auto checkStable = [&](std::string_view text) {
    Result<Config> got = parseConfigText(text);
    if (!got) {
      EXPECT_FALSE(got.error().message().empty());
      return;
    }
    ++decoded;
    // admin is read but never written, so it is cleared before the comparison. Otherwise it would
    // differ from the reloaded copy.
    got->admin.reset();  // read for migration only, never written
    Result<Config> again = parseConfigText(configText(*got));
    ASSERT_TRUE(again.has_value()) << again.error().message() << "\nfrom: " << text;
    EXPECT_EQ(*again, *got) << text;
  };

  // 2000 texts of 0 to 63 random bytes, nearly all of which must fail with a non-empty message.
  for (int i = 0; i < 2000; ++i) {
    std::string junk(pick(64), '\0');
    for (char& ch : junk) ch = static_cast<char>(pick(256));
    checkStable(junk);
  }

  const std::string valid = configText(richConfig());
  // The alphabet holds JSON punctuation, digits, exponent and sign characters, the letters of
  // true, false and null, escape characters, and bytes that are not valid UTF-8 on their own.
  const std::string alphabet = "{}[]\",:0123456789-+.eE \ntrufalsn\\u\xff\xc3";
  for (int i = 0; i < 3000; ++i) {
    std::string text = valid;
    // Each mutant gets 1 to 4 edits, each chosen at random: replace one character from the
    // alphabet, insert one, erase 1 to 8 characters, or write a random byte.
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t pos = pick(text.size());
      switch (pick(4)) {
        case 0: text[pos] = alphabet[pick(alphabet.size())]; break;
        case 1: text.insert(pos, 1, alphabet[pick(alphabet.size())]); break;
        case 2: text.erase(pos, 1 + pick(8)); break;
        default: text[pos] = static_cast<char>(pick(256)); break;
      }
    }
    checkStable(text);
  }
  // Many mutations stay valid JSON (an edit inside a string, say); the
  // round trip above must have been exercised by a fair share of them.
  EXPECT_GT(decoded, 150) << "decoded texts";
}

}  // namespace
}  // namespace tq
