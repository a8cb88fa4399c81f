// Setup links: making and finding links, the administrator's view of them,
// and redemption by the device through the route table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "api/qr.h"
#include "api/setup_links.h"
#include "support/app_fixture.h"
#include "util/json.h"
#include "util/random.h"
#include "util/wgkey.h"

namespace tq {
namespace {

using namespace ::tq::testing;  // the AppTest fixture and its helpers

// Fixed creation time so the expiry arithmetic in the tests is deterministic.
const Time kT0 = Time::fromUnix(1765000000);

// Expected body of an error answer: a compact JSON object with one error member, followed by the
// newline the API appends.
std::string errorBody(std::string_view text) { return compactJSON(json::object{{"error", text}}) + "\n"; }

// True only if every character is an ASCII letter, a digit, '-' or '_', the URL-safe base64
// alphabet without padding; an empty string passes.
bool urlSafe(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- Making a link ---------------------------------------------------------

struct newLinkCase {
  std::string delivery;
  // Requested lifetime; 0 means the default.
  int64_t hours;
  // Unset means the PIN default applies.
  std::optional<bool> pin;
  std::string wantError;  // empty: a link is made
  // Expected lifetime in hours when a link is made.
  int64_t wantHours = 0;
  bool wantPIN = false;
};

TEST(SetupLinks, NewLinkChecksTheRequestAndSetsLifetimeAndPIN) {
  // An empty delivery and zero hours fall back to a 24-hour link; an unset PIN yields one and
  // false yields none; the delivery check is case-sensitive, so "Link" fails.
  const std::vector<newLinkCase> cases = {
      {"", 0, std::nullopt, "", 24, true},
      {"show", 1, true, "", 1, true},
      {"link", 24, std::nullopt, "", 24, true},
      {"link", 168, false, "", 168, false},
      {"link", 0, false, "", 24, false},
      {"link", 2, std::nullopt, "linkHours must be 1, 24 or 168", 0, false},
      {"show", 5, std::nullopt, "linkHours must be 1, 24 or 168", 0, false},  // checked whatever the delivery
      {"link", -24, std::nullopt, "linkHours must be 1, 24 or 168", 0, false},
      {"email", 24, std::nullopt, "delivery must be show or link", 0, false},
      {"Link", 24, std::nullopt, "delivery must be show or link", 0, false},
  };
  for (const newLinkCase& c : cases) {
    SCOPED_TRACE(fmt::format("delivery '{}' hours {}", c.delivery, c.hours));
    setupRequest req{c.delivery, c.hours, c.pin};
    Result<SetupLink> link = newLink(req, kT0);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().message(), c.wantError);
      // Request errors are flagged as user errors, which callers can tell apart from internal
      // failures.
      EXPECT_TRUE(link.error().isUser());
      continue;
    }
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->created, kT0);
    // Expiry is creation plus hours times 3600, so 168 hours ends 604800 seconds after kT0.
    EXPECT_EQ(link->expires, Time::fromUnix(kT0.unixSeconds() + c.wantHours * 3600));
    EXPECT_EQ(link->pin.empty(), !c.wantPIN);
    EXPECT_EQ(link->fails, 0);
    // Tokens are 32 URL-safe characters, so they can sit in a path segment unescaped.
    EXPECT_EQ(link->token.size(), 32u);
    EXPECT_TRUE(urlSafe(link->token)) << link->token;
  }
}

TEST(SetupLinks, TokensDiffer) {
  std::set<std::string> tokens;
  // Fifty valid requests must give fifty distinct tokens; a repeat would shrink the set.
  for (int i = 0; i < 50; ++i) tokens.insert(newLink({"link", 24, {}}, kT0)->token);
  EXPECT_EQ(tokens.size(), 50u);
}

TEST(SetupLinks, PINIsFourDigitsWithLeadingZeros) {
  bool leadingZero = false;
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) {
    const std::string pin = randomPIN();
    ASSERT_EQ(pin.size(), 4u) << pin;
    for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9') << pin;
    leadingZero = leadingZero || pin[0] == '0';
    seen.insert(pin);
  }
  EXPECT_TRUE(leadingZero);  // one in ten starts with 0; missing in 400 draws is ~5e-19
  // Four hundred draws from 10000 values give about 10000*(1-e^-0.04), roughly 392 distinct PINs
  // on average, so more than 300 is expected.
  EXPECT_GT(seen.size(), 300u);
}

TEST(SetupLinks, DecodeRequestRefusesWrongTypes) {
  // The capitalised "Delivery" key still fills delivery.
  Result<setupRequest> ok = decodeSetupRequest(
      json::object{{"Delivery", "link"}, {"linkHours", 168}, {"linkPIN", false}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->delivery, "link");
  EXPECT_EQ(ok->linkHours, 168);
  EXPECT_EQ(ok->linkPIN, false);

  // An empty object decodes to zero hours and no PIN preference, which newLink then turns into the
  // defaults.
  Result<setupRequest> empty = decodeSetupRequest(json::object{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->linkHours, 0);
  EXPECT_FALSE(empty->linkPIN.has_value());

  // Each wrongly typed member fails with a user error whose message starts with "invalid JSON: "
  // and then the member's name.
  for (const auto& [body, key] : std::vector<std::pair<json::object, std::string>>{
           {json::object{{"delivery", 1}}, "delivery"},
           {json::object{{"linkHours", "24"}}, "linkHours"},
           {json::object{{"linkPIN", "yes"}}, "linkPIN"}}) {
    Result<setupRequest> r = decodeSetupRequest(body);
    ASSERT_FALSE(r) << key;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: " + key + ": ")) << r.error().message();
    EXPECT_TRUE(r.error().isUser());
  }
}

TEST(SetupLinks, ViewShowsStateAndExpiryBoundary) {
  // Without a link the view is JSON null.
  EXPECT_TRUE(viewSetup(std::nullopt, kT0).is_null());

  // Link with token, PIN, creation, expiry one hour later and three failed PIN attempts.
  const SetupLink link{"tok", "0042", kT0, kT0 + std::chrono::hours(1), 3};
  // One minute before expiry the link is still live and the view shows the failure count.
  const json::value before = viewSetup(link, kT0 + std::chrono::minutes(59));
  EXPECT_EQ(before, (json::value(json::object{{"created", kT0.rfc3339()},
                                              {"expires", link.expires.rfc3339()},
                                              {"expired", false},
                                              {"pinRequired", true},
                                              {"pinFails", 3}})));
  // Expired from the expiry instant on.
  EXPECT_EQ(viewSetup(link, link.expires).at("expired"), true);

  // Clearing the PIN makes the view report no PIN required.
  SetupLink noPIN = link;
  noPIN.pin.clear();
  noPIN.fails = 0;
  EXPECT_EQ(viewSetup(noPIN, kT0).at("pinRequired"), false);
  EXPECT_EQ(viewSetup(noPIN, kT0).at("pinFails"), 0);
}

// ---- The link's URL --------------------------------------------------------

struct baseCase {
  bool tls;
  std::string remote;
  std::optional<std::string> forwardedProto;
  std::string want;
};

// The scheme comes from req.tls unless the request arrives from loopback in its IPv4, IPv6 or
// IPv4-mapped form with X-Forwarded-Proto set to https; from other addresses that header is
// ignored, and from loopback "http" or no header leaves plain http; the Host header, port
// included, is copied into the base.
TEST(SetupLinks, BaseSchemeTrustsForwardedProtoOnlyFromLoopback) {
  const std::vector<baseCase> cases = {
      {true, "192.0.2.7", std::nullopt, "https://vpn.example.com:8443"},
      {false, "192.0.2.7", std::nullopt, "http://vpn.example.com:8443"},
      {false, "127.0.0.1", "https", "https://vpn.example.com:8443"},
      {false, "::1", "https", "https://vpn.example.com:8443"},
      {false, "::ffff:127.0.0.1", "https", "https://vpn.example.com:8443"},
      {false, "192.0.2.7", "https", "http://vpn.example.com:8443"},
      {false, "10.0.0.1", "https", "http://vpn.example.com:8443"},
      {false, "127.0.0.1", "http", "http://vpn.example.com:8443"},
      {false, "127.0.0.1", std::nullopt, "http://vpn.example.com:8443"},
  };
  for (const baseCase& c : cases) {
    SCOPED_TRACE(fmt::format("tls {} remote {} proto {}", c.tls, c.remote, c.forwardedProto.value_or("-")));
    http::Request req;
    req.tls = c.tls;
    req.remoteAddr = c.remote;
    req.headers.add("Host", "vpn.example.com:8443");
    if (c.forwardedProto) req.headers.add("X-Forwarded-Proto", *c.forwardedProto);
    EXPECT_EQ(setupBase(req), c.want);
  }
}

TEST(SetupLinks, SecretHasLinkPINAndQR) {
  http::Request req;
  req.tls = true;
  req.remoteAddr = "192.0.2.7";
  req.headers.add("Host", "vpn.example.com");
  // Token, PIN, creation and a 24-hour expiry with no failures.
  const SetupLink link{"AbCd-_0123456789abcdefghijklmnop", "0042", kT0, kT0 + std::chrono::hours(24), 0};

  Result<json::object> secret = secretFor(req, link);
  ASSERT_TRUE(secret) << secret.error().message();
  // keysOf keeps member order, which here is not alphabetical, so this also pins the order the
  // secret's members appear in.
  EXPECT_EQ(keysOf(*secret), (std::vector<std::string>{"url", "path", "pin", "expires", "qr"}));
  // With TLS and a Host without a port, the URL is https, the host, then "/setup/" and the token;
  // path is the same without the base.
  EXPECT_EQ(secret->at("url"), "https://vpn.example.com/setup/AbCd-_0123456789abcdefghijklmnop");
  EXPECT_EQ(secret->at("path"), "/setup/AbCd-_0123456789abcdefghijklmnop");
  EXPECT_EQ(secret->at("pin"), "0042");
  EXPECT_EQ(secret->at("expires").as_string(), link.expires.rfc3339());
  EXPECT_TRUE(secret->at("qr").as_string().starts_with("data:image/png;base64,"));

  SetupLink noPIN = link;
  noPIN.pin.clear();
  Result<json::object> without = secretFor(req, noPIN);
  ASSERT_TRUE(without);
  // Without a PIN the member is left out, not sent empty.
  EXPECT_FALSE(without->contains("pin"));

  // A Host too long for one QR code gives the encoder's error.
  http::Request huge = req;
  // A Host of kQrMaxBytes characters pushes the URL past one QR code's capacity, so secretFor
  // returns the encoder's error instead of a secret.
  huge.headers.set("Host", std::string(kQrMaxBytes, 'h'));
  EXPECT_FALSE(secretFor(huge, link));
}

// ---- Finding a link ----------------------------------------------------------

TEST(SetupLinks, PeerByTokenMatchesWholeTokensAndTakesTheLast) {
  Config cfg;
  auto withLink = [](std::string token) {
    Peer p;
    p.setup = SetupLink{std::move(token), "", kT0, kT0, 0};
    return p;
  };
  // Indexes 0 and 3 hold "alpha", 1 has no link, 2 holds "beta", 4 holds an empty token.
  cfg.peers = {withLink("alpha"), Peer{}, withLink("beta"), withLink("alpha"), withLink("")};

  // The result is the peer's index in cfg.peers.
  EXPECT_EQ(peerByToken(cfg, "beta"), 2u);
  EXPECT_EQ(peerByToken(cfg, "alpha"), 3u);  // two matches: the last one
  // Matching is on the whole token: a prefix or a longer string finds nothing.
  EXPECT_EQ(peerByToken(cfg, "alph"), std::nullopt);
  EXPECT_EQ(peerByToken(cfg, "alphaa"), std::nullopt);
  EXPECT_EQ(peerByToken(cfg, "gamma"), std::nullopt);
  EXPECT_EQ(peerByToken(cfg, ""), std::nullopt);  // even against a stored empty token
}

// ---- Through the route table ---------------------------------------------------

constexpr const char* kPIN = "0042";
// One message for every link that cannot be used, whether unknown, expired or removed.
constexpr const char* kNotValid = "this link isn't valid";

// Fixture with a server range and endpoint set, so peers can get addresses in it.
class SetupTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    update([](Config& c) {
      c.server.ipv4 = "10.77.0.0/24";
      c.server.endpoint = "vpn.example.com";
      return Status{};
    });
  }

  // Stores an enabled peer without a key and with a fresh link valid for a
  // day, after edit changed it; returns the link's token.
  std::string addPeer(std::string name, std::string pin = kPIN, const std::function<void(Peer&)>& edit = {}) {
    // Drawn outside the update so the lambda can store it and the caller can get it back.
    const std::string token = randomString(24);
    update([&](Config& c) {
      Peer p;
      // Id and address follow the current peer count, so the first peer added gets fakeID(500) and
      // host .2, the second fakeID(501) and .3.
      p.id = fakeID(500 + static_cast<uint32_t>(c.peers.size()));
      p.name = name;
      p.enabled = true;
      p.ipv4 = fmt::format("10.77.0.{}", 2 + c.peers.size());
      p.created = now_;
      // The link lives 24 hours from now_ and starts with no failed attempts.
      p.setup = SetupLink{token, pin, now_, now_ + std::chrono::hours(24), 0};
      // edit runs last, so it can override any field, the link included.
      if (edit) edit(p);
      c.peers.push_back(std::move(p));
      return Status{};
    });
    return token;
  }

  // Looks the peer up in the current store; a missing name fails the test and returns a default
  // peer so the caller can go on.
  Peer peer(std::string_view name) const {
    for (const Peer& p : store_->Get().peers) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << "no peer " << name;
    return {};
  }

  http::Response redeem(std::string_view token, std::string_view pin) {
    // Empty headers: redemption is sent without a cookie or token.
    return call("POST", fmt::format("/api/v1/setup/{}", token), {}, compactJSON(json::object{{"pin", pin}}));
  }

  // Log records whose msg equals the given text, in logged order.
  std::vector<json::object> recordsOf(std::string_view msg) const {
    std::vector<json::object> out;
    for (const json::object& r : records()) {
      if (r.at("msg").as_string() == msg) out.push_back(r);
    }
    return out;
  }

  // The public key of the private key inside a client configuration.
  static std::string publicKeyOf(std::string_view config) {
    const std::string_view marker = "PrivateKey = ";
    const auto at = config.find(marker);
    // Any failure, from a missing line to a bad key, gives an empty string, so a comparison with a
    // stored key fails instead of crashing.
    if (at == std::string_view::npos) return "";
    // The key runs from after the marker to the end of its line.
    const std::string_view rest = config.substr(at + marker.size());
    const std::optional<WgKey> priv = WgKey::parse(rest.substr(0, rest.find('\n')));
    if (!priv) return "";
    Result<WgKey> pub = publicKey(*priv);
    return pub ? pub->base64() : "";
  }
};

TEST_F(SetupTest, InfoAnswersForLiveLinksOnly) {
  const std::string token = addPeer("laptop");
  addPeer("phone", "");

  http::Response ok = call("GET", "/api/v1/setup/" + token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(parseBody(ok), (json::value(json::object{{"name", "laptop"},
                                                     {"pinRequired", true},
                                                     {"expires", (now_ + std::chrono::hours(24)).rfc3339()}})));
  // A link without a PIN reports pinRequired false.
  EXPECT_EQ(parseBody(call("GET", "/api/v1/setup/" + peer("phone").setup->token)).at("pinRequired"), false);

  // An unknown token gets the same answer as an expired link.
  EXPECT_EQ(call("GET", "/api/v1/setup/unknown-token").body, errorBody(kNotValid));
  now_ = now_ + std::chrono::hours(24);  // the expiry instant
  http::Response expired = call("GET", "/api/v1/setup/" + token);
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.body, errorBody(kNotValid));
}

TEST_F(SetupTest, FifthWrongPINRemovesTheLink) {
  const std::string token = addPeer("laptop");
  // The first four wrong PINs answer 403 with 4, 3, 2 and 1 tries left, and the stored failure
  // count climbs from 1 to 4.
  for (int left = 4; left >= 1; --left) {
    http::Response resp = redeem(token, "9999");
    ASSERT_EQ(resp.status, 403) << resp.body;
    EXPECT_EQ(parseBody(resp), (json::value(json::object{
                                   {"error", fmt::format("Wrong PIN. {} tries left.", left)}, {"triesLeft", left}})));
    ASSERT_TRUE(peer("laptop").setup.has_value());
    EXPECT_EQ(peer("laptop").setup->fails, 5 - left);
  }
  // The fifth wrong PIN removes the link and answers like an unknown link, with 404 and not 403.
  http::Response fifth = redeem(token, "9999");
  EXPECT_EQ(fifth.status, 404);
  EXPECT_EQ(fifth.body, errorBody(kNotValid));
  EXPECT_FALSE(peer("laptop").setup.has_value());

  // Once removed, even the right PIN finds nothing and no key is stored.
  http::Response correct = redeem(token, kPIN);
  EXPECT_EQ(correct.status, 404);
  EXPECT_TRUE(peer("laptop").publicKey.empty());

  // Only four wrong-PIN warnings exist; the fifth attempt is logged as a revocation instead.
  const std::vector<json::object> wrong = recordsOf("setup link: wrong PIN");
  ASSERT_EQ(wrong.size(), 4u);
  EXPECT_EQ(wrong[0].at("level"), "WARN");
  EXPECT_EQ(wrong[0].at("peer"), "laptop");
  EXPECT_EQ(wrong[0].at("remote"), kClient);
  std::optional<json::object> revoked = record("setup link revoked after wrong PINs");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->at("level"), "WARN");
  EXPECT_EQ(revoked->at("audit"), true);
  EXPECT_EQ(revoked->at("actor"), "setup link");
  EXPECT_EQ(revoked->at("peer"), "laptop");
  EXPECT_EQ(revoked->at("remote"), kClient);
  // A later attempt on the removed link is logged as not valid, with the caller's address.
  std::optional<json::object> invalid = record("setup link not valid");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->at("level"), "WARN");
  EXPECT_EQ(invalid->at("remote"), kClient);
}

TEST_F(SetupTest, RedeemIssuesAConfigurationOnce) {
  const std::string token = addPeer("laptop");
  // Moving the clock five minutes lets configIssued be told apart from the creation time.
  now_ = now_ + std::chrono::minutes(5);

  http::Response resp = redeem(token, kPIN);
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::value body = parseBody(resp);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"config", "name", "qr"}));
  EXPECT_EQ(body.at("name"), "laptop");
  EXPECT_TRUE(body.at("qr").as_string().starts_with("data:image/png;base64,"));

  const Peer stored = peer("laptop");
  // Redeeming removes the link, so it issues a configuration only once.
  EXPECT_FALSE(stored.setup.has_value());
  ASSERT_FALSE(stored.publicKey.empty());
  // The configuration carries the private key of the stored public key.
  EXPECT_EQ(publicKeyOf(body.at("config").as_string()), stored.publicKey);
  EXPECT_EQ(stored.configIssued, now_);
  EXPECT_TRUE(stored.presharedKey.empty());  // none before, none added

  std::optional<json::object> issued = record("peer config issued");
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->at("level"), "INFO");
  EXPECT_EQ(issued->at("audit"), true);
  EXPECT_EQ(issued->at("actor"), "setup link");
  EXPECT_EQ(issued->at("peer"), "laptop");
  EXPECT_EQ(issued->at("remote"), kClient);

  // A second redemption finds no link and leaves the issued key as it was.
  http::Response again = redeem(token, kPIN);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, errorBody(kNotValid));
  EXPECT_EQ(peer("laptop").publicKey, stored.publicKey);
}

TEST_F(SetupTest, RedeemReplacesKeysAndKeepsTheRest) {
  const std::string oldPSK = fakeKey(7);
  const std::string withPSK = addPeer("old", kPIN, [&](Peer& p) {
    p.publicKey = fakeKey(1);
    p.presharedKey = oldPSK;
  });
  const std::string disabled = addPeer("off", "", [](Peer& p) { p.enabled = false; });

  // A peer that had a preshared key gets a new, parseable one along with a new public key, whereas
  // the other test shows none is added when none existed.
  ASSERT_EQ(redeem(withPSK, kPIN).status, 200);
  const Peer replaced = peer("old");
  EXPECT_NE(replaced.publicKey, fakeKey(1));
  EXPECT_FALSE(replaced.presharedKey.empty());
  EXPECT_NE(replaced.presharedKey, oldPSK);
  EXPECT_TRUE(WgKey::parse(replaced.presharedKey).has_value());

  // A link without a PIN takes any pin; the peer stays disabled.
  ASSERT_EQ(redeem(disabled, "whatever").status, 200);
  EXPECT_FALSE(peer("off").enabled);
  EXPECT_FALSE(peer("off").publicKey.empty());
}

TEST_F(SetupTest, RedeemRefusesWhatItCannotUseAndChangesNothing) {
  // The link expires one hour from now_.
  const std::string token = addPeer("laptop", kPIN, [&](Peer& p) { p.setup->expires = now_ + std::chrono::hours(1); });
  const Config before = store_->Get();

  // A body that is not JSON is refused with 400 before the PIN is looked at.
  http::Response notJSON = call("POST", "/api/v1/setup/" + token, {}, "pin=0042");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_TRUE(parseBody(notJSON).at("error").as_string().starts_with("invalid JSON: ")) << notJSON.body;

  EXPECT_EQ(redeem("no-such-token", kPIN).status, 404);
  // Moves the clock to the expiry instant, at which the link is no longer usable.
  now_ = now_ + std::chrono::hours(1);
  EXPECT_EQ(redeem(token, kPIN).status, 404);
  EXPECT_EQ(redeem(token, "9999").status, 404);  // no failure counted on an expired link
  // The stored configuration is unchanged: no failure counted, no key set, and the expired link
  // still stored.
  EXPECT_EQ(store_->Get(), before);
}

TEST_F(SetupTest, ParallelRedemptionsSucceedOnce) {
  // Eight rounds, each with a fresh peer and link, make a lost race likelier to show up.
  for (int round = 0; round < 8; ++round) {
    const std::string token = addPeer(fmt::format("racer-{}", round));
    std::vector<int> statuses(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // Each thread writes only its own slot, so the threads share no written element.
      threads.emplace_back([&, i] { statuses[i] = redeem(token, kPIN).status; });
    }
    for (std::thread& t : threads) t.join();
    // Sorted so the outcome does not depend on which thread finished first: exactly one 200 and
    // one 404.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 404})) << "round " << round;
  }
}

TEST_F(SetupTest, GetSecretNeedsFullAccessAndALink) {
  const std::string token = addPeer("laptop");
  addPeer("nolink");
  // Index 1 is "nolink", the second peer added.
  update([](Config& c) {
    c.peers[1].setup.reset();
    return Status{};
  });
  const std::string id = peer("laptop").id;
  // The Host header gives the secret's URL its host.
  Headers rw = kRWBearer;
  rw.emplace_back("Host", "vpn.example.com");

  // A read-only token is refused with 403 before the peer is looked up.
  http::Response ro = call("GET", "/api/v1/peers/" + id + "/setup", kROBearer);
  EXPECT_EQ(ro.status, 403);
  EXPECT_EQ(ro.body, errorBody("this token is read-only"));

  // A peer without a link and an unknown peer id get the same 404 and message.
  for (const std::string& target : {"/api/v1/peers/" + peer("nolink").id + "/setup", std::string("/api/v1/peers/nobody/setup")}) {
    http::Response none = call("GET", target, rw);
    EXPECT_EQ(none.status, 404) << target;
    EXPECT_EQ(none.body, errorBody("this peer has no setup link"));
  }

  now_ = now_ + std::chrono::hours(48);  // long expired: the administrator still sees it
  http::Response ok = call("GET", "/api/v1/peers/" + id + "/setup", rw);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::value secret = parseBody(ok);
  // Without TLS or a trusted forwarded header the scheme is http.
  EXPECT_EQ(secret.at("url").as_string(), "http://vpn.example.com/setup/" + token);
  EXPECT_EQ(secret.at("pin"), kPIN);

  // Behind a proxy on this host that terminates TLS.
  remoteAddr_ = "127.0.0.1";
  Headers proxied = rw;
  proxied.emplace_back("X-Forwarded-Proto", "https");
  EXPECT_EQ(parseBody(call("GET", "/api/v1/peers/" + id + "/setup", proxied)).at("url").as_string(),
            "https://vpn.example.com/setup/" + token);
}

TEST_F(SetupTest, RevokeRemovesTheLink) {
  const std::string token = addPeer("laptop");
  const std::string id = peer("laptop").id;

  http::Response resp = call("DELETE", "/api/v1/peers/" + id + "/setup", kRWBearer);
  ASSERT_EQ(resp.status, 200) << resp.body;
  const json::value body = parseBody(resp);
  // The answer holds only the updated peer, whose setup is null.
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"peer"}));
  EXPECT_EQ(body.at("peer").at("id").as_string(), id);
  EXPECT_TRUE(body.at("peer").at("setup").is_null());
  EXPECT_FALSE(peer("laptop").setup.has_value());
  // The revoked token can no longer be redeemed.
  EXPECT_EQ(redeem(token, kPIN).status, 404);

  std::optional<json::object> audited = record("setup link revoked");
  ASSERT_TRUE(audited.has_value());
  EXPECT_EQ(audited->at("audit"), true);
  EXPECT_EQ(audited->at("actor"), "phone");
  EXPECT_EQ(audited->at("peer"), "laptop");

  // Revoking again is accepted; an unknown peer is not.
  EXPECT_EQ(call("DELETE", "/api/v1/peers/" + id + "/setup", kRWBearer).status, 200);
  http::Response unknown = call("DELETE", "/api/v1/peers/nobody/setup", kRWBearer);
  // An unknown peer gets 400 here, unlike the 404 the GET answers for one.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, errorBody("no such peer"));
}

}  // namespace
}  // namespace tq
