// The server settings API through the route table: the settings view,
// partial updates with renumbering of the peers, key rotation and the
// public-address lookup against a local HTTPS echo service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "api/server_settings.h"
#include "config/defaults.h"
#include "support/app_fixture.h"
#include "support/https_fixture.h"
#include "util/json.h"
#include "util/wgkey.h"

namespace tq {
namespace {

using namespace ::tq::testing;  // the AppTest fixture and its helpers

// Returns the body's "error" string. When the body is not an object, has no "error" member, or
// that member is not a string, it returns a marker followed by the raw body, so a failed
// comparison prints what the server actually sent.
std::string errorOf(const http::Response& resp) {
  const json::value body = parseBody(resp);
  const json::value* e = body.is_object() ? body.as_object().if_contains("error") : nullptr;
  return e != nullptr && e->is_string() ? std::string(e->as_string()) : "<no error member> " + resp.body;
}

// Flattens a JSON array of strings into a vector. Boost.JSON's as_array and as_string throw if the
// value has another kind, so a malformed view fails the test with an exception.
std::vector<std::string> texts(const json::value& v) {
  std::vector<std::string> out;
  for (const json::value& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

// The kernel of the fixture, except that uplink detection finds an
// interface for each family; the query's configuration is recorded.
class UplinkKernel final : public Kernel {
 public:
  // Holds only a reference, so the wrapped kernel must outlive this object. Every method except
  // Uplink forwards unchanged, so apply calls still show up in the fixture kernel's record.
  explicit UplinkKernel(Kernel& inner) : inner_(inner) {}
  Status Apply(const Config& cfg) override { return inner_.Apply(cfg); }
  std::vector<Check> Checks(const Config& cfg) override { return inner_.Checks(cfg); }
  Status Close() override { return inner_.Close(); }
  Status Down(const Config& cfg) override { return inner_.Down(cfg); }
  Result<std::map<IPAddr, std::chrono::nanoseconds>> Ping(const std::vector<IPAddr>& addrs,
                                                          std::chrono::milliseconds timeout) override {
    return inner_.Ping(addrs, timeout);
  }
  Result<std::vector<PeerSample>> Sample(const std::string& iface) override { return inner_.Sample(iface); }
  // Returns the family's stored choice when it is set, and otherwise a fixed name. For example,
  // uplinkV4 "chosen0" gives "chosen0", and an empty uplinkV6 gives "eth6". The view test expects
  // "eth4" while "chosen0" is stored, so it depends on the route querying with the choice blank.
  std::string Uplink(const Config& cfg, bool ipv6) override {
    const std::string& chosen = ipv6 ? cfg.server.uplinkV6 : cfg.server.uplinkV4;
    if (!chosen.empty()) return chosen;  // what the real query does with a choice
    return ipv6 ? "eth6" : "eth4";
  }

 private:
  Kernel& inner_;
};

// Builds a deterministic enabled peer from its index. For n = 2 this gives name "peer-2", id
// fakeID(5002), key fakeKey(79) and a fixed creation time. Calling it again with the same
// arguments yields an equal peer, which lets setPeers rebuild an identical peer list.
Peer peerAt(int n, std::string_view ipv4) {
  Peer p;
  p.id = fakeID(5000 + static_cast<uint32_t>(n));
  p.name = fmt::format("peer-{}", n);
  p.enabled = true;
  p.publicKey = fakeKey(static_cast<uint32_t>(n) + 77);
  p.ipv4 = std::string(ipv4);
  p.created = Time::fromUnix(1765000000);
  return p;
}

class ServerAPITest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Stops when the base fixture's setup already failed fatally, so this update does not run on
    // an incomplete fixture.
    if (HasFatalFailure()) return;
    update([](Config& c) {
      c.server.ipv4 = "10.8.0.0/24";
      c.server.ipv6 = "fd42:42:42::/64";
      c.server.ipv6Enabled = false;
      c.server.listenPort = 51820;
      c.server.mtu = 1420;
      c.server.endpoint = "vpn.example.com";
      c.server.endpointPort = 0;
      c.server.uplinkV4 = "";
      c.server.uplinkV6 = "";
      c.server.clientDefaults.dns = std::vector<std::string>{"1.1.1.1"};
      c.server.clientDefaults.allowedIPs = std::vector<std::string>{"0.0.0.0/0"};
      c.server.clientDefaults.keepalive = 25;
      c.peers.clear();
      return Status{};
    });
  }

  // Replaces the peers with one per address, in this order.
  void setPeers(const std::vector<std::string>& addrs) {
    // Peer i gets index i, so the addresses keep the order of the argument. Both peerAddrs and the
    // renumbering expectations rely on that order.
    update([&](Config& c) {
      c.peers.clear();
      for (std::size_t i = 0; i < addrs.size(); ++i) c.peers.push_back(peerAt(static_cast<int>(i), addrs[i]));
      return Status{};
    });
  }

  // Reads the store directly rather than the API, in stored order, so it shows exactly what a
  // PATCH left behind.
  std::vector<std::string> peerAddrs() const {
    std::vector<std::string> out;
    for (const Peer& p : store_->Get().peers) out.push_back(p.ipv4);
    return out;
  }

  // Every PATCH in these tests uses the read-write bearer.
  http::Response patch(std::string body) { return call("PATCH", "/api/v1/server", kRWBearer, std::move(body)); }

  // A second App over the same store with other parts.
  http::Response callWith(AppParts parts, std::string method, std::string target) {
    // The second App exists only for this one call. handler_ is swapped so that the fixture's
    // call() helper reaches the new routes, then it is restored so later calls go back to the
    // fixture's own App.
    App app(std::move(parts));
    const http::Handler saved = handler_;
    handler_ = app.routes();
    http::Response resp = call(std::move(method), std::move(target), kRWBearer);
    handler_ = saved;
    return resp;
  }
};

TEST_F(ServerAPITest, ViewShowsStoredSettingsAndDetectedUplinks) {
  update([](Config& c) {
    // Sets a stored choice to check that the detected field still reports the detection result.
    // Also sets a non-zero endpointPort so the view is seen carrying it.
    c.server.uplinkV4 = "chosen0";  // must not mask what detection would pick
    c.server.endpointPort = 443;
    return Status{};
  });
  // Wraps the fixture kernel, so only uplink detection differs from the other tests.
  UplinkKernel kernel(kernel_);
  AppParts p = parts(nullptr);
  p.kernel = &kernel;
  http::Response resp = callWith(p, "GET", "/api/v1/server");
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::value v = parseBody(resp);
  // Compares the key list and its order exactly, so the view's field order is part of what is
  // tested. Because the list is exact, any new or removed field fails here.
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"interface", "publicKey", "keyCreated", "listenPort", "mtu", "ipv4",
                                                  "ipv6", "ipv6Enabled", "endpoint", "endpointPort", "uplinkV4",
                                                  "uplinkV6", "detectedUplinkV4", "detectedUplinkV6", "nat",
                                                  "peerToPeer", "lanAccess", "openPort", "clientDefaults"}));
  // The private key must not appear under any key name anywhere in the body, not just be missing
  // from the top level.
  EXPECT_EQ(resp.body.find("privateKey"), std::string::npos);
  const Config cfg = store_->Get();
  const json::object& o = v.as_object();
  // The view must show the public key derived from the stored private key, not a separately stored
  // value.
  const Result<WgKey> pub = publicKey(*WgKey::parse(cfg.server.privateKey));
  ASSERT_TRUE(pub);
  EXPECT_EQ(o.at("publicKey").as_string(), pub->base64());
  EXPECT_EQ(o.at("keyCreated").as_string(), cfg.server.keyCreated.rfc3339());
  EXPECT_EQ(o.at("interface").as_string(), cfg.server.interface);
  EXPECT_EQ(o.at("ipv4").as_string(), "10.8.0.0/24");
  EXPECT_EQ(o.at("endpointPort").as_int64(), 443);
  EXPECT_EQ(o.at("uplinkV4").as_string(), "chosen0");
  // Shows "eth4" even though "chosen0" is stored, proving that the stored choice does not hide
  // detection.
  EXPECT_EQ(o.at("detectedUplinkV4").as_string(), "eth4");
  EXPECT_EQ(o.at("detectedUplinkV6").as_string(), "eth6");
  const json::object& cd = o.at("clientDefaults").as_object();
  EXPECT_EQ(keysOf(cd), (std::vector<std::string>{"dns", "allowedIPs", "keepalive"}));
  EXPECT_EQ(texts(cd.at("dns")), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(cd.at("keepalive").as_int64(), 25);

  // The fixture's kernel detects nothing.
  const json::value plain = parseBody(call("GET", "/api/v1/server", kRWBearer));
  // The plain fixture route, with no wrapper kernel, reports an empty string rather than leaving
  // the member out.
  EXPECT_EQ(plain.at("detectedUplinkV4").as_string(), "");
}

TEST_F(ServerAPITest, PatchStoresEveryKeyAndAuditsThemInListOrder) {
  // Keys are sent in roughly reverse order, together with an interface name and a padded endpoint.
  // The audit check below shows that fields are recorded in a fixed order, not in body order.
  http::Response resp = patch(R"({"openPort":true,"lanAccess":true,"peerToPeer":true,"nat":false,
    "uplinkV6":"eth1","uplinkV4":"eth0","endpointPort":4500,"endpoint":" 198.51.100.4 ","ipv6Enabled":true,
    "ipv6":"fd99:1:2::/64","mtu":1380,"listenPort":51999,"interface":"wg9"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  const Server s = store_->Get().server;
  EXPECT_EQ(s.listenPort, 51999);
  EXPECT_EQ(s.mtu, 1380);
  EXPECT_EQ(s.ipv6, "fd99:1:2::/64");
  EXPECT_TRUE(s.ipv6Enabled);
  // The surrounding spaces of the endpoint are trimmed before it is stored.
  EXPECT_EQ(s.endpoint, "198.51.100.4");
  EXPECT_EQ(s.endpointPort, 4500);
  EXPECT_EQ(s.uplinkV4, "eth0");
  EXPECT_EQ(s.uplinkV6, "eth1");
  EXPECT_FALSE(s.nat);
  EXPECT_TRUE(s.peerToPeer);
  EXPECT_TRUE(s.lanAccess);
  EXPECT_TRUE(s.openPort);
  EXPECT_EQ(s.interface, "wg0") << "the interface name is not changed here";

  const json::value body = parseBody(resp);
  // The PATCH answer has exactly these three members. applyError is an empty string when the
  // kernel accepted the change.
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"applyError", "reissueNeeded", "server"}));
  EXPECT_EQ(body.at("applyError").as_string(), "");
  // This is true because client-visible settings such as endpoint, ports and IPv6 changed.
  EXPECT_TRUE(body.at("reissueNeeded").as_bool());
  EXPECT_EQ(body.at("server").at("mtu").as_int64(), 1380);
  EXPECT_EQ(kernel_.applied().back().server, s) << "the change reaches the kernel";

  const std::optional<json::object> rec = record("server settings changed");
  ASSERT_TRUE(rec);
  // interface is absent from the list because it was not changed. Each changed field appears once,
  // in this fixed order.
  EXPECT_EQ(texts(rec->at("fields")),
            (std::vector<std::string>{"listenPort", "mtu", "ipv6", "ipv6Enabled", "endpoint", "endpointPort",
                                      "uplinkV4", "uplinkV6", "nat", "peerToPeer", "lanAccess", "openPort"}));
}

// Each case patches only clientDefaults starting from the same baseline. Members the body leaves
// out keep their stored values. An empty list is stored as empty, while null brings back the
// default. A null or empty clientDefaults changes nothing. The capitalised "AllowedIPs" case shows
// that this member's key matches regardless of case.
TEST_F(ServerAPITest, ClientDefaultsMergeIntoTheStoredRecord) {
  struct Case {
    const char* body;
    std::optional<std::vector<std::string>> dns;
    std::vector<std::string> allowedIPs;
    int64_t keepalive;
  };
  const std::vector<std::string> dns = {"1.1.1.1"};
  const std::vector<std::string> all = {"0.0.0.0/0"};
  const Case cases[] = {
      {R"({"clientDefaults":{"keepalive":15}})", dns, all, 15},
      {R"({"clientDefaults":{"dns":["9.9.9.9","2620:fe::fe"]}})", std::vector<std::string>{"9.9.9.9", "2620:fe::fe"}, all, 25},
      {R"({"clientDefaults":{"dns":[]}})", std::vector<std::string>{}, all, 25},
      {R"({"clientDefaults":{"AllowedIPs":["10.8.0.0/24"]}})", dns, {"10.8.0.0/24"}, 25},
      // null clears a list; the stored record then takes the default again
      {R"({"clientDefaults":{"dns":null,"keepalive":null}})", kDefaultClientDNS, all, 25},
      {R"({"clientDefaults":null})", dns, all, 25},
      {R"({"clientDefaults":{}})", dns, all, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    update([](Config& cfg) {
      // Resets before every case, so each expectation is measured from the same baseline and does
      // not depend on the previous case.
      cfg.server.clientDefaults = {std::vector<std::string>{"1.1.1.1"}, std::vector<std::string>{"0.0.0.0/0"}, 25};
      return Status{};
    });
    http::Response resp = patch(c.body);
    ASSERT_EQ(resp.status, 200) << resp.body;
    const ClientDefaults got = store_->Get().server.clientDefaults;
    EXPECT_EQ(got.dns, c.dns);
    EXPECT_EQ(got.allowedIPs, c.allowedIPs);
    EXPECT_EQ(got.keepalive, c.keepalive);
    // None of the client-default changes needs existing clients to be reissued.
    EXPECT_FALSE(parseBody(resp).at("reissueNeeded").as_bool());
  }
}

TEST_F(ServerAPITest, BadValuesAreRefusedAndChangeNothing) {
  // A stored peer lets the too-small-network path be reached, but every network in these cases
  // fails earlier for its format.
  setPeers({"10.8.0.2"});
  struct Case {
    const char* body;
    const char* error;  // exact, or the beginning when it ends in "*"
  };
  // Cases cover a type error reported with the key as prefix, an IPv4 network that is not an IPv4
  // CIDR, the store's own validation (any non-empty message), and a body that is not an object. In
  // the first case mtu is valid, yet it is not stored either: one bad key refuses the whole patch.
  const Case cases[] = {
      {R"({"mtu":1300,"listenPort":"51820"})", "listenPort: *"},
      {R"({"mtu":"big"})", "mtu: *"},
      {R"({"nat":1})", "nat: *"},
      {R"({"endpoint":["a"]})", "endpoint: *"},
      {R"({"ipv6Enabled":"yes"})", "ipv6Enabled: *"},
      {R"({"clientDefaults":[1]})", "clientDefaults: *"},
      {R"({"clientDefaults":{"dns":"1.1.1.1"}})", "clientDefaults: *"},
      {R"({"clientDefaults":{"keepalive":"25"}})", "clientDefaults: *"},
      {R"({"ipv4":"fd00::/64"})", "IPv4 network must be an IPv4 CIDR"},
      {R"({"ipv4":"10.9.0.0"})", "IPv4 network must be an IPv4 CIDR"},
      {R"({"ipv4":""})", "IPv4 network must be an IPv4 CIDR"},
      {R"({"mtu":1420,"listenPort":0,"endpoint":"a b"})", "*"},  // the store's rules
      {R"({"clientDefaults":{"dns":["not an address"]}})", "*"},
      {"[1]", "invalid JSON: *"},
  };
  const Config before = store_->Get();
  const std::size_t applies = kernel_.applied().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response resp = patch(c.body);
    EXPECT_EQ(resp.status, 400) << resp.body;
    const std::string err = errorOf(resp);
    const std::string_view want = c.error;
    // A trailing "*" means prefix match. A lone "*" therefore accepts any message, and the
    // empty-message check keeps that from passing on a blank error.
    if (want.ends_with("*")) {
      EXPECT_TRUE(err.starts_with(want.substr(0, want.size() - 1))) << err;
      EXPECT_FALSE(err.empty());
    } else {
      EXPECT_EQ(err, want);
    }
  }
  // After every refusal, the whole configuration, the kernel's apply count and the audit log are
  // exactly as before.
  EXPECT_EQ(store_->Get(), before);
  EXPECT_EQ(kernel_.applied().size(), applies);
  EXPECT_FALSE(record("server settings changed"));
}

TEST_F(ServerAPITest, RenumberingKeepsEveryPeersOffset) {
  // Peers are out of order and include offset 254, the last usable host in a /24, to show that
  // order and high offsets both survive.
  setPeers({"10.8.0.2", "10.8.0.77", "10.8.0.3", "10.8.0.254"});
  http::Response resp = patch(R"({"ipv4":"10.9.0.0/24"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(store_->Get().server.ipv4, "10.9.0.0/24");
  EXPECT_EQ(peerAddrs(), (std::vector<std::string>{"10.9.0.2", "10.9.0.77", "10.9.0.3", "10.9.0.254"}));
  EXPECT_TRUE(parseBody(resp).at("reissueNeeded").as_bool());

  // Host bits are cleared before the network is stored; a wider network
  // keeps the offsets too.
  resp = patch(R"({"ipv4":"172.20.5.9/16"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(store_->Get().server.ipv4, "172.20.0.0/16");
  EXPECT_EQ(peerAddrs(), (std::vector<std::string>{"172.20.0.2", "172.20.0.77", "172.20.0.3", "172.20.0.254"}));
}

TEST_F(ServerAPITest, SameNetworkWithHostBitsMovesNothing) {
  setPeers({"10.8.0.2", "10.8.0.40"});
  http::Response resp = patch(R"({"ipv4":"10.8.0.1/24"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(store_->Get().server.ipv4, "10.8.0.0/24");
  EXPECT_EQ(peerAddrs(), (std::vector<std::string>{"10.8.0.2", "10.8.0.40"}));
  EXPECT_FALSE(parseBody(resp).at("reissueNeeded").as_bool());
}

TEST_F(ServerAPITest, NetworkTooSmallForThePeersIsRefused) {
  // In a /25 the last usable offset is 126; 127 would be the broadcast address.
  setPeers({"10.8.0.2", "10.8.0.126"});
  ASSERT_EQ(patch(R"({"ipv4":"10.8.0.0/25"})").status, 200);
  EXPECT_EQ(peerAddrs(), (std::vector<std::string>{"10.8.0.2", "10.8.0.126"}));

  update([](Config& c) {
    c.server.ipv4 = "10.8.0.0/24";
    return Status{};
  });
  // Offset 130 does not fit a /25 under either base, so both patches below must be refused.
  setPeers({"10.8.0.2", "10.8.0.130", "10.8.0.5"});
  const Config before = store_->Get();
  for (const char* body : {R"({"ipv4":"10.8.0.0/25","mtu":1300})", R"({"ipv4":"10.9.0.0/25"})"}) {
    SCOPED_TRACE(body);
    http::Response resp = patch(body);
    EXPECT_EQ(resp.status, 400);
    // The error names the requested network after normalisation. The mtu in the first body shows
    // that nothing else from the same patch is applied.
    EXPECT_EQ(errorOf(resp), fmt::format("{} is too small for the existing peers",
                                         std::string_view(body).find("10.9") != std::string_view::npos
                                             ? "10.9.0.0/25"
                                             : "10.8.0.0/25"));
  }
  setPeers({"10.8.0.2", "10.8.0.127"});
  // Offset 127 is the /25 broadcast address, so a peer at 127 is refused too.
  EXPECT_EQ(errorOf(patch(R"({"ipv4":"10.8.0.0/25"})")), "10.8.0.0/25 is too small for the existing peers");
  // Rebuilds the same deterministic peers that were in place before the 127 check, so the
  // comparison shows that the refused patches left everything else untouched.
  setPeers({"10.8.0.2", "10.8.0.130", "10.8.0.5"});
  EXPECT_EQ(store_->Get(), before);
}

TEST_F(ServerAPITest, AnyValidNetworkIsAcceptedWithoutPeers) {
  // With no peers, even a /30 is accepted. These networks have no host bits set, so each is stored
  // exactly as sent.
  for (const char* net : {"10.200.0.0/30", "192.168.77.0/24", "10.0.0.0/8"}) {
    SCOPED_TRACE(net);
    http::Response resp = patch(fmt::format(R"({{"ipv4":"{}"}})", net));
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(store_->Get().server.ipv4, net);
  }
}

TEST_F(ServerAPITest, ReissueNeededOnlyForSettingsClientsUse) {
  struct Case {
    const char* body;
    bool reissue;
  };
  // Settings that only change the server side (mtu, forwarding flags, uplink, client defaults)
  // return false. Endpoint, ports, IPv6 and the IPv4 network return true. The flag compares
  // against the stored value, so resending the current mtu or listenPort, or an endpoint that
  // trims to the same host, returns false.
  const Case cases[] = {
      {R"({"mtu":1420})", false},
      {R"({"mtu":1300,"nat":false,"peerToPeer":true,"lanAccess":true,"openPort":true,"uplinkV4":"eth0"})", false},
      {R"({"clientDefaults":{"keepalive":10}})", false},
      {R"({"endpoint":"  vpn.example.com  "})", false},  // the same host once trimmed
      {R"({"listenPort":51820})", false},
      {R"({"endpoint":"  vpn2.example.com  "})", true},
      {R"({"listenPort":51821})", true},
      {R"({"endpointPort":443})", true},
      {R"({"ipv6":"fd42:43::/64"})", true},
      {R"({"ipv6Enabled":true})", true},
      {R"({"ipv4":"10.9.0.0/24"})", true},
  };
  const Config start = store_->Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Restores the whole server section before each case, so every flag is judged against the same
    // starting values.
    update([&](Config& cfg) {
      cfg.server = start.server;
      return Status{};
    });
    http::Response resp = patch(c.body);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(parseBody(resp).at("reissueNeeded").as_bool(), c.reissue);
  }
  // The loop restored the server each time, so the endpoint is still the original here. The next
  // patch shows that the padded value is stored trimmed.
  EXPECT_EQ(store_->Get().server.endpoint, "vpn.example.com");
  patch(R"({"endpoint":"  vpn2.example.com  "})");
  EXPECT_EQ(store_->Get().server.endpoint, "vpn2.example.com");
}

TEST_F(ServerAPITest, MtuOnlyChangeAuditsOneField) {
  ASSERT_EQ(patch(R"({"mtu":1400})").status, 200);
  const std::optional<json::object> rec = record("server settings changed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(texts(rec->at("fields")), std::vector<std::string>{"mtu"});
  // Calls made with kRWBearer are audited under the actor "phone".
  EXPECT_EQ(rec->at("actor").as_string(), "phone");
}

TEST_F(ServerAPITest, RotateKeyReplacesTheServerKey) {
  const Config before = store_->Get();
  const json::value was = parseBody(call("GET", "/api/v1/server", kRWBearer));
  http::Response resp = call("POST", "/api/v1/server/rotate-key", kRWBearer);
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::value body = parseBody(resp);
  // The rotation answer has no reissueNeeded member, only applyError and the new view.
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"applyError", "server"}));
  const json::object& view = body.at("server").as_object();
  EXPECT_NE(view.at("publicKey"), was.at("publicKey"));
  EXPECT_EQ(view.at("keyCreated").as_string(), "2025-12-06T05:46:40Z");  // the fixture's clock

  const Config after = store_->Get();
  EXPECT_NE(after.server.privateKey, before.server.privateKey);
  const std::optional<WgKey> key = WgKey::parse(after.server.privateKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(view.at("publicKey").as_string(), publicKey(*key)->base64());
  // The kernel received the new private key, yet the response body never contains it.
  EXPECT_EQ(kernel_.applied().back().server.privateKey, after.server.privateKey);
  EXPECT_TRUE(record("server key rotated"));
  EXPECT_EQ(resp.body.find(after.server.privateKey), std::string::npos);
}

class ServerDetectIPTest : public ServerAPITest {
 protected:
  // The base SetUp must run first because it creates dir_. The echo service writes its CA
  // certificate there, and the lookups trust that file.
  void SetUp() override {
    ServerAPITest::SetUp();
    if (HasFatalFailure()) return;
    caFile_ = dir_ + "/echo-ca.pem";
    echo_.start(caFile_);
  }
  // Stops the echo service before the base teardown, so no lookup can still reach it while the
  // fixture is being torn down.
  void TearDown() override {
    echo_.stop();
    ServerAPITest::TearDown();
  }

  // Builds a second App whose lookup points at the given URL and CA file. This lets each test
  // choose a broken URL or the wrong trust file.
  http::Response detect(std::string url, std::string caFile) {
    AppParts p = parts(nullptr);
    p.ipEchoURL = std::move(url);
    p.ipEchoCAFile = std::move(caFile);
    return callWith(std::move(p), "GET", "/api/v1/server/detect-ip");
  }
  // The usual lookup: the running echo service, trusted through its own CA.
  http::Response detect() { return detect(echo_.base() + "/ip", caFile_); }

  std::string caFile_;
  HttpsFileServer echo_;
};

TEST_F(ServerDetectIPTest, AnswersTheAddressInCanonicalForm) {
  struct Case {
    int status;
    std::string body;
    std::string ip;
  };
  // Surrounding whitespace is trimmed and IPv6 is returned in lower-case compressed form, so
  // "2001:DB8:0:0::1" becomes "2001:db8::1". A 503 answer still yields the address, because only
  // the body is read.
  const Case cases[] = {
      {200, "203.0.113.9", "203.0.113.9"},
      {200, " \n203.0.113.9\r\n", "203.0.113.9"},
      {200, "2001:DB8:0:0::1\n", "2001:db8::1"},
      {503, "198.51.100.7\n", "198.51.100.7"},  // the status does not matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    echo_.answer("/ip", {c.status, c.body});
    http::Response resp = detect();
    ASSERT_EQ(resp.status, 200) << resp.body;
    // The route answers with compact JSON followed by a newline.
    EXPECT_EQ(resp.body, compactJSON(json::object{{"ip", c.ip}}) + "\n");
  }
  // One request per lookup, so a lookup is never retried and never cached.
  EXPECT_EQ(echo_.requests().size(), std::size(cases)) << "one request per lookup";
}

TEST_F(ServerDetectIPTest, AnythingButAnAddressIsAnUnexpectedAnswer) {
  // The first 100 bytes are the 11 address characters and 89 spaces. They trim to the address, and
  // the text after the cut is never read.
  const std::string padded = "203.0.113.9" + std::string(95, ' ');  // the address within 100 bytes, then cut
  // Plain text, an empty body, an address with a port, 200 digits and an HTML page are all
  // rejected with one fixed message.
  for (const std::string& body : {std::string("hello"), std::string(""), std::string("203.0.113.9:80"),
                                  std::string(200, '1'), "<html>" + std::string(300, 'x')}) {
    SCOPED_TRACE(body);
    echo_.answer("/ip", {200, body});
    http::Response resp = detect();
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(errorOf(resp), "unexpected answer from the IP service");
  }
  echo_.answer("/ip", {200, padded + "trailing text beyond the first hundred bytes"});
  http::Response resp = detect();
  EXPECT_EQ(resp.status, 200) << resp.body;
}

TEST_F(ServerDetectIPTest, TransportFailuresNameTheCause) {
  echo_.answer("/ip", {200, "203.0.113.9"});
  // An echo service whose certificate is not trusted is not believed.
  http::Response untrusted = detect(echo_.base() + "/ip", dir_ + "/missing-ca.pem");
  EXPECT_EQ(untrusted.status, 400);
  EXPECT_TRUE(errorOf(untrusted).starts_with("could not detect the public IP: ")) << errorOf(untrusted);
  // Plain HTTP is refused.
  http::Response plain = detect("http://127.0.0.1:1/ip", "");
  EXPECT_EQ(plain.status, 400);
  EXPECT_TRUE(errorOf(plain).starts_with("could not detect the public IP: ")) << errorOf(plain);

  const std::string url = echo_.base() + "/ip";
  echo_.stop();
  http::Response gone = detect(url, caFile_);
  EXPECT_EQ(gone.status, 400);
  const std::string err = errorOf(gone);
  EXPECT_TRUE(err.starts_with("could not detect the public IP: ")) << err;
  // When the service is gone, the message continues past the prefix with a cause.
  EXPECT_GT(err.size(), std::string_view("could not detect the public IP: ").size());
}

TEST_F(ServerDetectIPTest, ASlowServiceRunsIntoTheDeadline) {
  echo_.answer("/ip", {200, "203.0.113.9"});
  // Holds the answer back so that the 300 ms deadline expires first. The hold is released right
  // after the call, before any assertion can end the test early.
  echo_.hold(true);
  Result<std::string> ip = api::detectPublicIP(echo_.base() + "/ip", caFile_, std::chrono::milliseconds(300));
  echo_.hold(false);
  ASSERT_FALSE(ip);
  EXPECT_TRUE(ip.error().message().starts_with("could not detect the public IP: ")) << ip.error().message();
  // A timeout is reported as a user error, like the other lookup failures.
  EXPECT_TRUE(ip.error().isUser());
}

}  // namespace
}  // namespace tq
