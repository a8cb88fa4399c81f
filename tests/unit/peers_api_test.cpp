// The peers API through the route table: creating peers with a shown
// configuration or a setup link, partial updates, enabling, deleting and
// issuing new configurations, with the store, audit log and kernel applies
// they leave behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/app_fixture.h"
#include "util/json.h"
#include "util/wgkey.h"

namespace tq {
namespace {

using namespace ::tq::testing;  // the AppTest fixture and its helpers

constexpr const char* kNow = "2025-12-06T05:46:40Z";  // the fixture's clock

// Returns the body's "error" string, or a marker followed by the raw body when the body is not an
// object or has no string "error", so a mismatch prints what the server actually sent.
std::string errorOf(const http::Response& resp) {
  const json::value body = parseBody(resp);
  const json::value* e = body.is_object() ? body.as_object().if_contains("error") : nullptr;
  return e != nullptr && e->is_string() ? std::string(e->as_string()) : "<no error member> " + resp.body;
}

// want is the exact error text, or its beginning when it ends in "*".
void expectError(const http::Response& resp, std::string_view want) {
  const std::string err = errorOf(resp);
  if (want.ends_with("*")) {
    // The trailing "*" is dropped before the prefix check: for want "dns: *" (six characters)
    // substr(0, 5) leaves "dns: ", which the error must start with.
    EXPECT_TRUE(err.starts_with(want.substr(0, want.size() - 1))) << err;
  } else {
    EXPECT_EQ(err, want);
  }
}

// The value of "Key = value" in a configuration text; nothing when absent.
std::optional<std::string> lineValue(std::string_view text, std::string_view key) {
  // The spaces around "=" are part of the match and the key must open the line, so "Key=value" or
  // an indented line is not found; the first matching line wins.
  const std::string prefix = std::string(key) + " = ";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line with no newline still gets checked; start then moves past the end and the loop
    // stops.
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    start = nl + 1;
  }
  return std::nullopt;
}

// Derives the base64 public key from a private key taken out of a configuration text, so a test
// can tie that text to the stored public key; returns "" after a recorded failure when the key
// does not parse or has no public key.
std::string publicOf(std::string_view privateKey) {
  std::optional<WgKey> k = WgKey::parse(privateKey);
  EXPECT_TRUE(k.has_value()) << privateKey;
  if (!k) return "";
  Result<WgKey> pub = publicKey(*k);
  return pub ? pub->base64() : "";
}

// The fixture's service on 10.8.0.0/24, IPv6 off, with client defaults DNS
// 1.1.1.1, all IPv4 routed through the tunnel and keep-alive 25; requests
// carry the read-write API token.
class PeersApi : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    update([](Config& c) {
      c.server.ipv4 = "10.8.0.0/24";
      c.server.ipv6 = "fd42:42:42::/64";
      c.server.ipv6Enabled = false;
      c.server.endpoint = "vpn.example.org";
      // With port 0 the creation test expects Endpoint to carry the server's listen port instead.
      c.server.endpointPort = 0;
      c.server.clientDefaults.dns = std::vector<std::string>{"1.1.1.1"};
      c.server.clientDefaults.allowedIPs = std::vector<std::string>{"0.0.0.0/0"};
      c.server.clientDefaults.keepalive = 25;
      c.peers.clear();
      return Status{};
    });
  }

  // The body goes out unchanged, so malformed JSON can be sent; passing kROBearer instead of the
  // default exercises the read-only token.
  http::Response api(std::string method, std::string target, std::string body = "",
                     const Headers& headers = kRWBearer) {
    return call(std::move(method), std::move(target), headers, std::move(body));
  }

  http::Response api(std::string method, std::string target, const json::object& body) {
    return api(std::move(method), std::move(target), compactJSON(body));
  }

  // Creates a peer that must succeed; returns the whole answer.
  json::object create(const json::object& body) {
    http::Response resp = api("POST", "/api/v1/peers", body);
    EXPECT_EQ(resp.status, 201) << resp.body;
    const json::value v = parseBody(resp);
    return v.is_object() ? v.as_object() : json::object{};
  }

  // Reads answer.peer.id; at() fails the test when either member is absent.
  static std::string idOf(const json::object& answer) {
    return std::string(answer.at("peer").at("id").as_string());
  }

  // Reads the store directly, not the API, and returns a copy; an unknown id records a failure and
  // gives a default-constructed Peer.
  Peer stored(std::string_view id) const {
    const Config cfg = store_->Get();
    const std::optional<std::size_t> at = peerByID(cfg, id);
    EXPECT_TRUE(at.has_value()) << id;
    return at ? cfg.peers[*at] : Peer{};
  }

  json::object view(std::string_view id) {
    http::Response resp = api("GET", std::string("/api/v1/peers/") + std::string(id));
    EXPECT_EQ(resp.status, 200) << resp.body;
    const json::value v = parseBody(resp);
    return v.is_object() ? v.as_object() : json::object{};
  }

  // Keeps only audit records whose "msg" equals msg exactly, in the order the fixture's records()
  // gives them.
  std::vector<json::object> recordsOf(std::string_view msg) const {
    std::vector<json::object> out;
    for (const json::object& r : records()) {
      if (r.at("msg").as_string() == msg) out.push_back(r);
    }
    return out;
  }
};

// The name is trimmed, the first free address is .2, and the answer's members come in a fixed
// order with the private key shown once.
TEST_F(PeersApi, CreateWithANameOnlyShowsAWorkingConfiguration) {
  const int appliesBefore = kernel_.applyCount();
  http::Response resp = api("POST", "/api/v1/peers", json::object{{"name", "  laptop "}});
  ASSERT_EQ(resp.status, 201) << resp.body;
  const json::object answer = parseBody(resp).as_object();
  EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"peer", "config", "qr", "includesPrivateKey", "applyError"}));
  EXPECT_EQ(answer.at("includesPrivateKey"), true);
  EXPECT_EQ(answer.at("applyError"), "");
  EXPECT_TRUE(answer.at("qr").as_string().starts_with("data:image/png;base64,"));

  const json::object& peer = answer.at("peer").as_object();
  EXPECT_EQ(peer.at("name"), "laptop");
  EXPECT_EQ(peer.at("ipv4"), "10.8.0.2");
  EXPECT_EQ(peer.at("hasPresharedKey"), true);
  EXPECT_EQ(peer.at("enabled"), true);
  EXPECT_EQ(peer.at("created"), kNow);
  EXPECT_EQ(peer.at("configIssued"), kNow);
  EXPECT_TRUE(peer.at("setup").is_null());

  // The private key in the text belongs to the stored public key, and the
  // server keeps the preshared key the text carries.
  const std::string config(answer.at("config").as_string());
  // The private key exists only in the returned text, so the stored public key must be the one
  // derived from it.
  const std::optional<std::string> priv = lineValue(config, "PrivateKey");
  ASSERT_TRUE(priv.has_value()) << config;
  const Peer p = stored(idOf(answer));
  EXPECT_EQ(publicOf(*priv), p.publicKey);
  EXPECT_EQ(peer.at("publicKey"), json::value(p.publicKey));
  EXPECT_EQ(lineValue(config, "PresharedKey"), p.presharedKey);
  // The address carries the server network's prefix length, here /24.
  EXPECT_EQ(lineValue(config, "Address"), "10.8.0.2/24");
  // Endpoint is the configured host plus the listen port, since SetUp sets endpointPort to 0.
  EXPECT_EQ(lineValue(config, "Endpoint"), "vpn.example.org:" + std::to_string(store_->Get().server.listenPort));
  // Creating a keyed peer pushes exactly one configuration to the kernel.
  EXPECT_EQ(kernel_.applyCount(), appliesBefore + 1);

  const std::vector<json::object> audits = recordsOf("peer created");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].at("peer"), "laptop");
  EXPECT_EQ(audits[0].at("ip"), "10.8.0.2");
  EXPECT_EQ(audits[0].at("delivery"), "show");
}

// Addresses in order: a gets .2, b keeps its requested .9, c with "auto" takes the lowest free .3,
// d's padded address is trimmed to .5, and e with "" is treated like "auto" and takes .4. The
// store keeps creation order.
TEST_F(PeersApi, CreateTakesTheNextFreeAddressOrTheOneSent) {
  create({{"name", "a"}});
  create({{"name", "b"}, {"ipv4", "10.8.0.9"}});
  create({{"name", "c"}, {"ipv4", "auto"}});
  create({{"name", "d"}, {"ipv4", " 10.8.0.5 "}});
  create({{"name", "e"}, {"ipv4", ""}});
  std::vector<std::string> addrs;
  for (const Peer& p : store_->Get().peers) addrs.push_back(p.ipv4);
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.8.0.2", "10.8.0.9", "10.8.0.3", "10.8.0.5", "10.8.0.4"}));
}

// With presharedKey false, the text has no PresharedKey line and the store keeps an empty
// preshared key.
TEST_F(PeersApi, CreateWithoutPresharedKey) {
  const json::object answer = create({{"name", "phone"}, {"presharedKey", false}});
  EXPECT_EQ(answer.at("peer").at("hasPresharedKey"), false);
  EXPECT_FALSE(lineValue(answer.at("config").as_string(), "PresharedKey").has_value());
  EXPECT_EQ(stored(idOf(answer)).presharedKey, "");
}

// A link delivery generates no key pair, so publicKey is "" and configIssued is null;
// hasPresharedKey is still true, and the PIN is required because linkPIN was not sent.
TEST_F(PeersApi, CreateWithALinkMakesNoKey) {
  const int appliesBefore = kernel_.applyCount();
  const json::object answer =
      create({{"name", "tablet"}, {"delivery", "link"}, {"linkHours", 1}, {"presharedKey", true}});
  EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"peer", "setup", "applyError"}));
  EXPECT_EQ(answer.at("applyError"), "");
  EXPECT_FALSE(answer.contains("config"));
  const json::object& peer = answer.at("peer").as_object();
  EXPECT_EQ(peer.at("publicKey"), "");
  EXPECT_TRUE(peer.at("configIssued").is_null());
  EXPECT_EQ(peer.at("hasPresharedKey"), true);
  ASSERT_TRUE(peer.at("setup").is_object()) << compactJSON(peer);
  EXPECT_EQ(peer.at("setup").at("pinRequired"), true);
  EXPECT_EQ(peer.at("setup").at("expired"), false);

  const Peer p = stored(idOf(answer));
  ASSERT_TRUE(p.setup.has_value());
  // linkHours 1 gives an expiry of the fixture's now plus 1 × 3600 seconds.
  EXPECT_EQ(p.setup->expires, Time::fromUnix(now_.unixSeconds() + 3600));
  // The answer's "setup" holds the one-time secrets; the path is "/setup/" plus the stored token,
  // and the url ends with that path.
  const json::object& secret = answer.at("setup").as_object();
  EXPECT_EQ(secret.at("path"), json::value("/setup/" + p.setup->token));
  EXPECT_TRUE(secret.at("url").as_string().ends_with("/setup/" + p.setup->token)) << secret.at("url");
  EXPECT_EQ(secret.at("pin"), json::value(p.setup->pin));
  // Nothing for the kernel to do while the peer has no key.
  EXPECT_EQ(kernel_.applyCount(), appliesBefore);
  // A link-delivery creation is still audited as "peer created", with delivery "link".
  ASSERT_EQ(recordsOf("peer created").size(), 1u);
  EXPECT_EQ(recordsOf("peer created")[0].at("delivery"), "link");
}

TEST_F(PeersApi, CreateRefusesBadRequestsAndStoresNothing) {
  update([](Config& c) {
    Peer taken;
    taken.id = fakeID(500);
    taken.name = "taken";
    taken.enabled = true;
    taken.publicKey = fakeKey(500);
    taken.ipv4 = "10.8.0.2";
    taken.created = Time::fromUnix(1765000000);
    c.peers.push_back(taken);
    return Status{};
  });
  struct Case {
    std::string body;
    std::string error;
  };
  // Texts ending in "*" are matched by prefix because the parser's own message follows the field
  // name. linkHours is checked even when delivery is "show".
  const Case cases[] = {
      {R"({"name":"x","delivery":"show","linkHours":5})", "linkHours must be 1, 24 or 168"},
      {R"({"name":"x","delivery":"email"})", "delivery must be show or link"},
      {R"({"name":"x","latencyCheck":"sometimes"})", "latencyCheck must be off, active or always"},
      {R"({"name":"server"})", "name \"server\" is reserved"},
      {R"({"name":"12345"})", "name cannot be only digits"},
      {R"({"name":""})", "name must be 1–32 characters: letters, digits and . @ _ -"},
      {R"({"name":"two words"})", "name must be 1–32 characters: letters, digits and . @ _ -"},
      {R"({"name":"taken"})", "peer name \"taken\" is used twice"},
      {R"({"name":"x","ipv4":"10.8.0.2"})", "address 10.8.0.2 is used twice"},
      {R"({"name":"x","ipv4":"10.8.0.1"})", "peer \"x\": address 10.8.0.1 is reserved"},
      {R"({"name":"x","ipv4":"10.9.0.5"})", "peer \"x\": address 10.9.0.5 is outside 10.8.0.0/24"},
      {R"({"name":"x","dns":["not-an-ip"]})", "peer \"x\": DNS: \"not-an-ip\" is not an IP address"},
      {R"({"name":"x","keepalive":4000})", "peer \"x\": keepalive must be 0–3600 seconds"},
      {R"({"name":"x","dns":"1.1.1.1"})", "invalid JSON: dns:*"},
      {R"({"name":7})", "invalid JSON: name:*"},
      {R"({"name":"x","presharedKey":"no"})", "invalid JSON: presharedKey:*"},
      {"", "invalid JSON:*"},
      {"[1]", "invalid JSON: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response resp = api("POST", "/api/v1/peers", c.body);
    EXPECT_EQ(resp.status, 400) << resp.body;
    expectError(resp, c.error);
  }
  // Every refused request left the single seeded peer alone and wrote no audit record.
  EXPECT_EQ(store_->Get().peers.size(), 1u);
  EXPECT_TRUE(recordsOf("peer created").empty());
}

// A /30 holds four addresses: .0 network, .1 reserved, .2 for the first peer, .3 broadcast, so the
// second create finds nothing.
TEST_F(PeersApi, FullNetworkHasNoFreeAddress) {
  update([](Config& c) {
    c.server.ipv4 = "10.8.0.0/30";
    return Status{};
  });
  create({{"name", "only"}});
  http::Response resp = api("POST", "/api/v1/peers", json::object{{"name", "second"}});
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(errorOf(resp), "no free address left in 10.8.0.0/30");
}

TEST_F(PeersApi, ListReportsPeersInOrderAndTheCapacity) {
  http::Response empty = api("GET", "/api/v1/peers");
  ASSERT_EQ(empty.status, 200);
  // The exact body fixes member order and the trailing newline; capacity 253 is 256 minus the
  // network, broadcast and reserved .1 addresses.
  EXPECT_EQ(empty.body, R"({"capacity":253,"network":"10.8.0.0/24","peers":[]})" "\n");

  create({{"name", "b"}});
  create({{"name", "a"}});
  // The read-only token may list, and peers come back in creation order ("b" before "a"), not
  // sorted by name.
  const json::object list = parseBody(api("GET", "/api/v1/peers", "", kROBearer)).as_object();
  ASSERT_EQ(list.at("peers").as_array().size(), 2u);
  EXPECT_EQ(list.at("peers").as_array()[0].at("name"), "b");
  EXPECT_EQ(list.at("peers").as_array()[1].at("name"), "a");

  struct Case {
    const char* network;
    int64_t capacity;
  };
  // Capacity follows the same rule: a /30 gives 4 − 3 = 1 and a /22 gives 1024 − 3 = 1021.
  for (const Case& c : {Case{"10.8.0.0/30", 1}, Case{"10.8.0.0/22", 1021}}) {
    // The lambda captures c by reference, and the peers are cleared so capacity is read from an
    // empty network.
    update([&](Config& cfg) {
      cfg.server.ipv4 = c.network;
      cfg.peers.clear();
      return Status{};
    });
    const json::object l = parseBody(api("GET", "/api/v1/peers")).as_object();
    EXPECT_EQ(l.at("capacity"), c.capacity) << c.network;
    EXPECT_EQ(l.at("network"), c.network);
  }
}

TEST_F(PeersApi, ViewShowsStoredAndEffectiveValuesInOrder) {
  // The note is sent with padding to show it is trimmed; latencyCheck "off" is sent to show how it
  // is stored.
  const std::string id = idOf(create({{"name", "laptop"}, {"note", " desk "}, {"latencyCheck", "off"}}));
  json::object v = view(id);
  // Raw settings and their effective values sit side by side. Unset dns, allowedIPs and keepalive
  // are null, and the effective ones fall back to the SetUp client defaults.
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"id", "name", "note", "enabled", "publicKey", "hasPresharedKey",
                                                 "ipv4", "dns", "allowedIPs", "keepalive", "effectiveDNS",
                                                 "effectiveAllowedIPs", "effectiveKeepalive", "latencyCheck",
                                                 "created", "configIssued", "setup", "stats"}));
  EXPECT_EQ(v.at("note"), "desk");
  EXPECT_TRUE(v.at("dns").is_null());
  EXPECT_TRUE(v.at("allowedIPs").is_null());
  EXPECT_TRUE(v.at("keepalive").is_null());
  EXPECT_EQ(v.at("effectiveDNS"), (json::array{"1.1.1.1"}));
  EXPECT_EQ(v.at("effectiveAllowedIPs"), (json::array{"0.0.0.0/0"}));
  EXPECT_EQ(v.at("effectiveKeepalive"), 25);
  EXPECT_EQ(v.at("latencyCheck"), "off");
  // "off" is stored as an empty string but shown as "off".
  EXPECT_EQ(stored(id).latencyCheck, "");
  EXPECT_TRUE(v.at("stats").is_object());

  // With IPv6 on, the derived address follows ipv4.
  update([](Config& c) {
    c.server.ipv6Enabled = true;
    return Status{};
  });
  v = view(id);
  EXPECT_EQ(v.at("ipv6"), "fd42:42:42::a08:2");
  // ipv6 is inserted right after ipv4, at index 6, so it lands at index 7.
  EXPECT_EQ(keysOf(v)[7], "ipv6");
}

TEST_F(PeersApi, PatchUpdatesTheGivenKeys) {
  const std::string id =
      idOf(create({{"name", "laptop"}, {"dns", json::array{"9.9.9.9"}}, {"allowedIPs", json::array{"10.8.0.0/24"}}}));
  const int appliesBefore = kernel_.applyCount();
  // Only keys present in the body change: dns null unsets it, keepalive 0 is an explicit value
  // rather than unset, allowedIPs is untouched, and "unknown" is ignored.
  http::Response resp = api("PATCH", "/api/v1/peers/" + id,
                            R"({"latencyCheck":"always","keepalive":0,"dns":null,"name":" desktop ","unknown":1})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::object answer = parseBody(resp).as_object();
  EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"applyError", "peer"}));
  const json::object& v = answer.at("peer").as_object();
  EXPECT_EQ(v.at("name"), "desktop");
  EXPECT_TRUE(v.at("dns").is_null());
  EXPECT_EQ(v.at("effectiveDNS"), (json::array{"1.1.1.1"}));
  EXPECT_EQ(v.at("allowedIPs"), (json::array{"10.8.0.0/24"}));
  EXPECT_EQ(v.at("keepalive"), 0);
  EXPECT_EQ(v.at("effectiveKeepalive"), 0);
  EXPECT_EQ(v.at("latencyCheck"), "always");
  EXPECT_EQ(kernel_.applyCount(), appliesBefore + 1);

  const std::vector<json::object> audits = recordsOf("peer updated");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].at("peer"), "desktop");
  // The audit lists changed fields in a fixed order (name, dns, keepalive, latencyCheck), not in
  // body order, and leaves out the ignored key.
  EXPECT_EQ(audits[0].at("fields"), (json::array{"name", "dns", "keepalive", "latencyCheck"}));

  // keepalive null unsets it again; the default comes back.
  resp = api("PATCH", "/api/v1/peers/" + id, R"({"keepalive":null,"allowedIPs":[]})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::value again = parseBody(resp);
  const json::object& v2 = again.at("peer").as_object();
  EXPECT_TRUE(v2.at("keepalive").is_null());
  EXPECT_EQ(v2.at("effectiveKeepalive"), 25);
  EXPECT_EQ(v2.at("effectiveAllowedIPs"), (json::array{"0.0.0.0/0"}));
}

TEST_F(PeersApi, PatchRefusesBadValuesAndChangesNothing) {
  const std::string id = idOf(create({{"name", "laptop"}}));
  create({{"name", "phone"}});
  const Peer before = stored(id);
  struct Case {
    std::string body;
    std::string error;
  };
  // Type errors are prefixed with the field name. A name error quotes the new name, while the
  // keepalive error quotes the unchanged current name "laptop".
  const Case cases[] = {
      {R"({"enabled":"yes"})", "enabled: *"},
      {R"({"name":5})", "name: *"},
      {R"({"dns":"1.1.1.1"})", "dns: *"},
      {R"({"allowedIPs":[1]})", "allowedIPs: *"},
      {R"({"keepalive":"25"})", "keepalive: *"},
      {R"({"latencyCheck":true})", "latencyCheck: *"},
      {R"({"latencyCheck":"never"})", "latencyCheck must be off, active or always"},
      {R"({"name":"Bad name"})", "peer \"Bad name\": name must be 1–32 characters: letters, digits and . @ _ -"},
      {R"({"name":"phone"})", "peer name \"phone\" is used twice"},
      {R"({"ipv4":"10.8.0.3"})", "address 10.8.0.3 is used twice"},
      {R"({"note":"x","enabled":false,"keepalive":-1})", "peer \"laptop\": keepalive must be 0–3600 seconds"},
      {"{", "invalid JSON:*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response resp = api("PATCH", "/api/v1/peers/" + id, c.body);
    EXPECT_EQ(resp.status, 400) << resp.body;
    expectError(resp, c.error);
  }
  // Comparing the whole Peer shows that no refused patch changed any part of it.
  EXPECT_EQ(stored(id), before);
  EXPECT_TRUE(recordsOf("peer updated").empty());
}

TEST_F(PeersApi, UnknownPeer) {
  const std::string target = "/api/v1/peers/" + fakeID(999);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
  };
  // Only GET answers 404; every mutating route answers 400, and all of them use the same error
  // text.
  const Case cases[] = {
      {"GET", target, "", 404},
      {"PATCH", target, R"({"note":"x"})", 400},
      {"DELETE", target, "", 400},
      {"POST", target + "/enable", "", 400},
      {"POST", target + "/disable", "", 400},
      {"POST", target + "/issue-config", "", 400},
      {"POST", target + "/issue-config", R"({"delivery":"link"})", 400},
  };
  for (const Case& c : cases) {
    http::Response resp = api(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(errorOf(resp), "no such peer") << c.method << " " << c.target;
  }
}

TEST_F(PeersApi, DisableEnableAndDelete) {
  const std::string a = idOf(create({{"name", "a"}}));
  const std::string b = idOf(create({{"name", "b"}}));
  const std::string c = idOf(create({{"name", "c"}}));

  http::Response resp = api("POST", "/api/v1/peers/" + b + "/disable");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(parseBody(resp).at("peer").at("enabled"), false);
  EXPECT_FALSE(stored(b).enabled);
  // Index 1 of the last kernel apply is b because peers keep creation order.
  EXPECT_FALSE(kernel_.applied().back().peers[1].enabled);
  resp = api("POST", "/api/v1/peers/" + b + "/enable");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(parseBody(resp).at("peer").at("enabled"), true);
  EXPECT_TRUE(stored(b).enabled);
  EXPECT_EQ(recordsOf("peer disabled").size(), 1u);
  EXPECT_EQ(recordsOf("peer enabled").size(), 1u);

  // A kernel that refuses the change does not fail the request.
  kernel_.failWith(Error("device busy"));
  resp = api("DELETE", "/api/v1/peers/" + b);
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::object answer = parseBody(resp).as_object();
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_NE(answer.at("applyError").as_string().find("device busy"), std::string::npos) << resp.body;
  std::vector<std::string> left;
  for (const Peer& p : store_->Get().peers) left.push_back(p.id);
  // Deleting b keeps a and c in their original order.
  EXPECT_EQ(left, (std::vector<std::string>{a, c}));
  ASSERT_EQ(recordsOf("peer deleted").size(), 1u);
  EXPECT_EQ(recordsOf("peer deleted")[0].at("peer"), "b");
}

TEST_F(PeersApi, ReadOnlyTokenCanOnlyLook) {
  const std::string id = idOf(create({{"name", "a"}}));
  EXPECT_EQ(api("GET", "/api/v1/peers/" + id, "", kROBearer).status, 200);
  http::Response resp = api("POST", "/api/v1/peers/" + id + "/disable", "", kROBearer);
  EXPECT_EQ(resp.status, 403);
  // A forbidden request leaves the peer enabled.
  EXPECT_TRUE(stored(id).enabled);
}

TEST_F(PeersApi, IssueConfigReplacesTheKey) {
  const std::string withPSK = idOf(create({{"name", "a"}}));
  const std::string withoutPSK = idOf(create({{"name", "b"}, {"presharedKey", false}}));
  // A pending link is dropped by a shown configuration.
  ASSERT_EQ(api("POST", "/api/v1/peers/" + withPSK + "/issue-config", R"({"delivery":"link"})").status, 200);
  ASSERT_TRUE(stored(withPSK).setup.has_value());

  struct Case {
    std::string id;
    std::string body;
    bool psk;
  };
  for (const Case& c : {Case{withPSK, "", true}, Case{withoutPSK, R"({"delivery":"show"})", false}}) {
    SCOPED_TRACE(c.id);
    const Peer before = stored(c.id);
    // The clock moves five minutes before each issue, so configIssued must take the new now rather
    // than keep the creation time.
    now_ = now_ + std::chrono::minutes(5);
    // An empty body means delivery "show". Each shown issue generates a new key pair, and a new
    // preshared key only when the peer already had one.
    http::Response resp = api("POST", "/api/v1/peers/" + c.id + "/issue-config", c.body);
    ASSERT_EQ(resp.status, 200) << resp.body;
    const json::object answer = parseBody(resp).as_object();
    EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"peer", "config", "qr", "includesPrivateKey", "applyError"}));
    const Peer after = stored(c.id);
    EXPECT_NE(after.publicKey, before.publicKey);
    EXPECT_EQ(publicOf(*lineValue(answer.at("config").as_string(), "PrivateKey")), after.publicKey);
    EXPECT_EQ(after.configIssued, now_);
    EXPECT_FALSE(after.setup.has_value());
    EXPECT_TRUE(answer.at("peer").at("setup").is_null());
    if (c.psk) {
      EXPECT_FALSE(after.presharedKey.empty());
      EXPECT_NE(after.presharedKey, before.presharedKey);
      EXPECT_EQ(lineValue(answer.at("config").as_string(), "PresharedKey"), after.presharedKey);
    } else {
      EXPECT_EQ(after.presharedKey, "");
      EXPECT_FALSE(lineValue(answer.at("config").as_string(), "PresharedKey").has_value());
    }
  }
  // Only the two shown issues count; the earlier link issue is audited as "setup link created".
  EXPECT_EQ(recordsOf("peer config issued").size(), 2u);
}

TEST_F(PeersApi, IssueConfigAsALinkKeepsTheKey) {
  const std::string id = idOf(create({{"name", "a"}}));
  const Peer before = stored(id);
  // With linkPIN false the stored PIN is empty, the answer has no "pin" member, and pinRequired
  // turns false.
  http::Response resp = api("POST", "/api/v1/peers/" + id + "/issue-config", R"({"delivery":"link","linkPIN":false})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::object answer = parseBody(resp).as_object();
  EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"peer", "setup", "applyError"}));
  const Peer after = stored(id);
  // A link issue keeps both keys; they are only replaced when the link is used.
  EXPECT_EQ(after.publicKey, before.publicKey);
  EXPECT_EQ(after.presharedKey, before.presharedKey);
  ASSERT_TRUE(after.setup.has_value());
  EXPECT_EQ(after.setup->pin, "");
  EXPECT_FALSE(answer.at("setup").as_object().contains("pin"));
  EXPECT_EQ(answer.at("peer").at("setup").at("pinRequired"), false);
  ASSERT_EQ(recordsOf("setup link created").size(), 1u);
  EXPECT_EQ(recordsOf("setup link created")[0].at("peer"), "a");

  // A second link replaces the first; a bad request changes nothing.
  ASSERT_EQ(api("POST", "/api/v1/peers/" + id + "/issue-config", R"({"delivery":"link"})").status, 200);
  const Peer relinked = stored(id);
  EXPECT_NE(relinked.setup->token, after.setup->token);
  resp = api("POST", "/api/v1/peers/" + id + "/issue-config", R"({"delivery":"link","linkHours":2})");
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(errorOf(resp), "linkHours must be 1, 24 or 168");
  EXPECT_EQ(stored(id), relinked);
}

TEST_F(PeersApi, IssueForSetupLinksReadsTheStoredPeer) {
  const std::string id = idOf(create({{"name", "a"}, {"keepalive", 0}}));
  // Calls the app directly with a peer id and a private key. The answer has no applyError member
  // and the config holds that key verbatim.
  Result<json::object> issued = app_->issue(id, "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(keysOf(*issued), (std::vector<std::string>{"peer", "config", "qr", "includesPrivateKey"}));
  const std::string config(issued->at("config").as_string());
  EXPECT_EQ(lineValue(config, "PrivateKey"), "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
  // keepalive 0 on the stored peer means the text has no PersistentKeepalive line.
  EXPECT_FALSE(lineValue(config, "PersistentKeepalive").has_value());
  // An unknown id makes issue return a failed Result.
  EXPECT_FALSE(app_->issue(fakeID(999), "x"));
}

}  // namespace
}  // namespace tq
