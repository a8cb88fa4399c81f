// The peers API: list, create, change, enable, disable and delete the
// WireGuard clients, and issue a client configuration (shown at once, or
// handed over later through a setup link).
//
// Key material is made before the store's update, outside its lock; every
// change runs inside one update, and every answer reads the peer from a
// fresh copy taken after the change.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/app.h"
#include "api/audit.h"
#include "api/client_config.h"
#include "api/json_io.h"
#include "api/qr.h"
#include "api/setup_links.h"
#include "api/stats_views.h"
#include "config/ipam.h"
#include "config/validate.h"
#include "util/netip.h"
#include "util/random.h"
#include "util/strings.h"
#include "util/wgkey.h"

namespace tq {

namespace json = boost::json;

namespace {

// Shared by noSuchPeer() for failures inside a store update and by getPeer, which answers it with
// a 404 directly.
constexpr std::string_view kNoSuchPeer = "no such peer";
constexpr std::string_view kBadLatencyCheck = "latencyCheck must be off, active or always";

// A user error, so the text reaches the caller as it stands when an update callback or issue()
// returns it through writeErr.
Error noSuchPeer() { return userError(std::string(kNoSuchPeer)); }

// "off" and "" are stored as "" (no probing beyond the default).
Result<std::string> checkLatency(std::string_view mode) {
  // Both spellings are stored as the same empty string, and peerView shows that empty string as
  // "off" again, so a peer created with "" reads back as "off".
  if (mode.empty() || mode == "off") return std::string();
  // Any other text, including "Off" or " active", is refused: the comparison is exact and
  // case-sensitive.
  if (mode == "active" || mode == "always") return std::string(mode);
  return fail(userError(std::string(kBadLatencyCheck)));
}

// A list-of-text member of a create request: nothing when absent or null.
Result<std::vector<std::string>> listMember(const json::object& obj, std::string_view key) {
  const json::value* v = api::member(obj, key);
  // An absent member, null and an empty list all end up as an empty vector, which peerView treats
  // as "use the server's client default" (effectiveList).
  if (v == nullptr || v->is_null()) return std::vector<std::string>{};
  auto list = json::try_value_to<std::vector<std::string>>(*v);
  if (!list) return fail(badRequest("invalid JSON: {}: expected a list of strings", key));
  return std::move(*list);
}

// An integer member of a create request: nothing when absent or null.
Result<std::optional<int64_t>> intMember(const json::object& obj, std::string_view key) {
  const json::value* v = api::member(obj, key);
  // An empty optional leaves the peer's keepalive unset, which peerView shows as null.
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  auto n = json::try_value_to<int64_t>(*v);
  if (!n) return fail(badRequest("invalid JSON: {}: expected an integer", key));
  return std::optional<int64_t>(*n);
}

// An empty list is shown as JSON null rather than [], matching how an unset list is stored.
json::value listOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  json::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

json::value effectiveList(const std::vector<std::string>& own, const std::optional<std::vector<std::string>>& fallback) {
  if (!own.empty()) return listOrNull(own);
  if (!fallback) return nullptr;
  json::array out;
  for (const std::string& s : *fallback) out.emplace_back(s);
  return out;
}

// A zero time means "never", for example configIssued on a peer whose configuration so far went
// out only as a setup link.
json::value timeOrNull(const Time& t) {
  if (t.isZero()) return nullptr;
  return json::string(t.rfc3339());
}

// 2^(host bits) minus the network address, the server and the broadcast
// address.
int64_t capacity(std::string_view network) {
  // An unparsable network or an IPv6 one gives a capacity of 0.
  const auto net = IPPrefix::parse(network);
  if (!net || !net->addr().is4()) return 0;
  const int hostBits = 32 - net->bits();
  // Example: a /24 has 8 host bits, so 256 - 3 = 253 peers; a /31 gives 2 - 3 = -1 and a /32 gives
  // 1 - 3 = -2, both clamped to 0.
  return std::max<int64_t>(0, (int64_t{1} << hostBits) - 3);
}

// Key material of a configuration shown at once.
struct keyPair {
  std::string privateKey;
  std::string publicKey;
};

Result<keyPair> newKeys() {
  // The public key is derived from the new private key; a derivation failure is passed on
  // unchanged.
  const WgKey priv = generatePrivateKey();
  Result<WgKey> pub = publicKey(priv);
  if (!pub) return fail(pub.error());
  return keyPair{priv.base64(), pub->base64()};
}

}  // namespace

// Builds the JSON view of one peer from a given config snapshot, so the caller decides which copy
// of the store it reads.
json::object App::peerView(const Config& cfg, const Peer& peer) {
  json::object v;
  v["id"] = peer.id;
  v["name"] = peer.name;
  v["note"] = peer.note;
  v["enabled"] = peer.enabled;
  v["publicKey"] = peer.publicKey;
  // Only whether a preshared key exists is exposed, never its value.
  v["hasPresharedKey"] = !peer.presharedKey.empty();
  v["ipv4"] = peer.ipv4;
  if (cfg.server.ipv6Enabled) {
    const auto addrs = peerAddresses(cfg, peer);
    // The second address that peerAddresses returns is the one shown as "ipv6"; with IPv6 off or
    // only one address, the member is left out entirely rather than set to null.
    if (addrs.size() > 1) v["ipv6"] = addrs[1].addr().str();
  }
  v["dns"] = listOrNull(peer.dns);
  v["allowedIPs"] = listOrNull(peer.allowedIPs);
  v["keepalive"] = peer.keepalive ? json::value(*peer.keepalive) : json::value(nullptr);
  v["effectiveDNS"] = effectiveList(peer.dns, cfg.server.clientDefaults.dns);
  v["effectiveAllowedIPs"] = effectiveList(peer.allowedIPs, cfg.server.clientDefaults.allowedIPs);
  // Unlike DNS and allowed IPs, the effective keep-alive is computed by effectiveKeepalive, not by
  // effectiveList.
  v["effectiveKeepalive"] = effectiveKeepalive(cfg, peer);
  v["latencyCheck"] = peer.latencyCheck.empty() ? "off" : peer.latencyCheck;
  v["created"] = peer.created.rfc3339();
  v["configIssued"] = timeOrNull(peer.configIssued);
  // The setup link's view depends on the current time, presumably so an expired link is shown as
  // such; the clock is the auth component's.
  v["setup"] = viewSetup(peer.setup, p_.auth->now());
  v["stats"] = api::summaryJSON(p_.stats->Summary(peer.id));
  return v;
}

// Reads a fresh copy of the store rather than taking a Peer, so the answer reflects the change the
// caller has just saved; the private key is passed in because the store keeps only the public key.
Result<json::object> App::issue(const std::string& peerID, const std::string& privateKey) {
  const Config cfg = p_.store->Get();
  const std::optional<std::size_t> at = peerByID(cfg, peerID);
  if (!at) return fail(noSuchPeer());
  const Peer& peer = cfg.peers[*at];
  std::string text = clientConfig(cfg, peer, privateKey);
  // Fails when the configuration text is empty or longer than kQrMaxBytes, for example with very
  // long DNS or allowed-IP lists; the caller then gets an error and no configuration at all.
  Result<std::string> qr = qrDataURL(text);
  if (!qr) return fail(qr.error());
  json::object out;
  out["peer"] = peerView(cfg, peer);
  out["config"] = std::move(text);
  out["qr"] = std::move(*qr);
  out["includesPrivateKey"] = true;
  return out;
}

namespace {

// {peer, setup, applyError} for a peer whose link was just stored.
Result<json::object> linkCreated(App& app, const http::Request& req, const std::string& peerID) {
  // Reads a fresh copy after the link was saved, so the peer may already have been deleted by
  // another request.
  const Config cfg = app.parts().store->Get();
  const std::optional<std::size_t> at = peerByID(cfg, peerID);
  if (!at) return fail(noSuchPeer());
  const Peer& peer = cfg.peers[*at];
  // An internal error rather than a user error: the caller has just stored a link on this peer.
  if (!peer.setup) return fail(errorf("peer {} has no setup link", quote(peer.name)));
  Result<json::object> secret = secretFor(req, *peer.setup);
  if (!secret) return fail(secret.error());
  json::object out;
  out["peer"] = app.peerView(cfg, peer);
  out["setup"] = std::move(*secret);
  // Nothing is applied on the link paths, so applyError is always empty here.
  out["applyError"] = "";
  return out;
}

}  // namespace

void App::listPeers(http::Request& /*req*/, http::Response& resp) {
  const Config cfg = p_.store->Get();
  json::array peers;
  for (const Peer& p : cfg.peers) peers.emplace_back(peerView(cfg, p));
  // Capacity counts addresses in the server's IPv4 network, not free ones; the client can subtract
  // the number of peers.
  api::writeMap(resp, 200,
                json::object{{"peers", std::move(peers)},
                             {"capacity", capacity(cfg.server.ipv4)},
                             {"network", cfg.server.ipv4}});
}

void App::getPeer(http::Request& req, http::Response& resp) {
  const Config cfg = p_.store->Get();
  // An id that is missing or unknown both answer 404.
  const std::optional<std::size_t> at = peerByID(cfg, req.params["id"]);
  if (!at) return api::writeError(resp, 404, kNoSuchPeer);
  api::writeJSON(resp, 200, peerView(cfg, cfg.peers[*at]));
}

// Every member is decoded before anything is generated or stored, and the first bad one answers
// the request; keys and the link are made before the update so that no crypto work happens under
// the store's lock.
void App::createPeer(http::Request& req, http::Response& resp) {
  Result<json::object> body = api::readObject(req);
  if (!body) return api::writeErr(resp, body.error());
  Result<std::string> name = api::textMember(*body, "name");
  if (!name) return api::writeErr(resp, name.error());
  Result<std::string> note = api::textMember(*body, "note");
  if (!note) return api::writeErr(resp, note.error());
  Result<std::string> ipv4 = api::textMember(*body, "ipv4");
  if (!ipv4) return api::writeErr(resp, ipv4.error());
  Result<std::vector<std::string>> dns = listMember(*body, "dns");
  if (!dns) return api::writeErr(resp, dns.error());
  Result<std::vector<std::string>> allowedIPs = listMember(*body, "allowedIPs");
  if (!allowedIPs) return api::writeErr(resp, allowedIPs.error());
  Result<std::optional<int64_t>> keepalive = intMember(*body, "keepalive");
  if (!keepalive) return api::writeErr(resp, keepalive.error());
  Result<std::optional<bool>> wantPSK = api::boolMember(*body, "presharedKey");
  if (!wantPSK) return api::writeErr(resp, wantPSK.error());
  Result<std::string> latencyText = api::textMember(*body, "latencyCheck");
  if (!latencyText) return api::writeErr(resp, latencyText.error());
  Result<setupRequest> delivery = decodeSetupRequest(*body);
  if (!delivery) return api::writeErr(resp, delivery.error());

  Result<std::string> latency = checkLatency(*latencyText);
  if (!latency) return api::writeErr(resp, latency.error());
  const Time now = p_.auth->now();
  // The link is made even when the configuration is to be shown, so a bad delivery request is
  // refused before a key is generated.
  Result<SetupLink> link = newLink(*delivery, now);
  if (!link) return api::writeErr(resp, link.error());

  Peer peer;
  peer.id = newID();
  peer.name = std::string(trimSpace(*name));
  peer.note = std::string(trimSpace(*note));
  peer.enabled = true;
  peer.dns = std::move(*dns);
  peer.allowedIPs = std::move(*allowedIPs);
  peer.keepalive = *keepalive;
  peer.latencyCheck = std::move(*latency);
  peer.created = now;
  std::string privateKey;
  // A peer delivered by link has no public key and no configIssued time until the link is
  // redeemed.
  if (delivery->wantsLink()) {
    peer.setup = std::move(*link);
  } else {
    Result<keyPair> keys = newKeys();
    if (!keys) return api::writeErr(resp, keys.error());
    privateKey = std::move(keys->privateKey);
    peer.publicKey = std::move(keys->publicKey);
    peer.configIssued = now;
  }
  // An absent or null presharedKey member means yes; only an explicit false creates a peer without
  // one.
  if (wantPSK->value_or(true)) peer.presharedKey = generatePresharedKey().base64();

  const std::string wantedIP(trimSpace(*ipv4));
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    if (Status ok = validatePeerName(peer.name); !ok) return fail(userError(ok.error().message()));
    // The free address is chosen inside the update, so two concurrent creates see each other's
    // peers and cannot both take the same address.
    if (wantedIP.empty() || wantedIP == "auto") {
      Result<IPAddr> free = nextFreeIPv4(cfg);
      if (!free) return fail(free.error());
      peer.ipv4 = free->str();
    } else {
      peer.ipv4 = wantedIP;
    }
    // A copy is pushed, so the local peer still holds the chosen ipv4 for the audit entry and the
    // id for the answer.
    cfg.peers.push_back(peer);
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "peer created",
             {{"peer", peer.name}, {"ip", peer.ipv4}, {"delivery", delivery->wantsLink() ? "link" : "show"}});

  if (delivery->wantsLink()) {
    Result<json::object> answer = linkCreated(*this, req, peer.id);
    if (!answer) return api::writeErr(resp, answer.error());
    return api::writeJSON(resp, 201, *answer);
  }
  // issue() runs before apply(), and apply() runs even when issue() failed, so the stored peer is
  // applied whether or not its configuration could be rendered.
  Result<json::object> answer = issue(peer.id, privateKey);
  const std::string applyError = apply();
  if (!answer) return api::writeErr(resp, answer.error());
  answer->emplace("applyError", applyError);
  api::writeJSON(resp, 201, *answer);
}

void App::patchPeer(http::Request& req, http::Response& resp) {
  // All fields are decoded before the update, so a malformed body fails without touching the
  // store.
  Result<api::fieldMap> fields = api::decodeFields(req);
  if (!fields) return api::writeErr(resp, fields.error());
  const std::string id = req.params["id"];
  std::vector<std::string> applied;
  std::string name;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    const std::optional<std::size_t> at = peerByID(cfg, id);
    if (!at) return fail(noSuchPeer());
    Peer& p = cfg.peers[*at];
    // Reset at the start of each call of the callback, so the audit entry lists only keys from the
    // run that returned.
    applied.clear();
    // Changes the target only when the key is present; absent keys keep the stored value.
    auto plain = [&](std::string_view key, auto& target) -> Status {
      if (!fields->contains(key)) return {};
      if (Status s = api::field(*fields, key, target); !s) return s;
      applied.emplace_back(key);
      return {};
    };
    // A present list or keep-alive replaces the old value; null clears it.
    auto cleared = [&](std::string_view key, auto& target) -> Status {
      if (!fields->contains(key)) return {};
      // Resetting first means a present list or keep-alive replaces the old value instead of
      // merging with it.
      target = {};
      if (Status s = api::field(*fields, key, target); !s) return s;
      applied.emplace_back(key);
      return {};
    };
    if (Status s = plain("name", p.name); !s) return s;
    if (Status s = plain("note", p.note); !s) return s;
    if (Status s = plain("ipv4", p.ipv4); !s) return s;
    if (Status s = plain("enabled", p.enabled); !s) return s;
    if (Status s = cleared("dns", p.dns); !s) return s;
    if (Status s = cleared("allowedIPs", p.allowedIPs); !s) return s;
    if (Status s = cleared("keepalive", p.keepalive); !s) return s;
    if (fields->contains("latencyCheck")) {
      // Decoded into a copy and validated before it replaces the stored mode; a bad value fails
      // the whole update with kBadLatencyCheck.
      std::string mode = p.latencyCheck;
      if (Status s = api::field(*fields, "latencyCheck", mode); !s) return s;
      Result<std::string> checked = checkLatency(mode);
      if (!checked) return fail(checked.error());
      p.latencyCheck = std::move(*checked);
      applied.emplace_back("latencyCheck");
    }
    // Trimmed after every field is applied, even when name or note was not in the request.
    p.name = std::string(trimSpace(p.name));
    p.note = std::string(trimSpace(p.note));
    name = p.name;
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "peer updated", {{"peer", name}, {"fields", applied}});
  const std::string applyError = apply();
  const Config cfg = p_.store->Get();
  const std::optional<std::size_t> at = peerByID(cfg, id);
  // Another request may have deleted the peer between the update and this read.
  if (!at) return api::writeErr(resp, noSuchPeer());  // deleted in the meantime
  api::writeMap(resp, 200, json::object{{"peer", peerView(cfg, cfg.peers[*at])}, {"applyError", applyError}});
}

void App::deletePeer(http::Request& req, http::Response& resp) {
  const std::string id = req.params["id"];
  std::string name;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    const std::optional<std::size_t> at = peerByID(cfg, id);
    if (!at) return fail(noSuchPeer());
    // The name is copied before erase, because erase invalidates the element.
    name = cfg.peers[*at].name;
    cfg.peers.erase(cfg.peers.begin() + static_cast<std::ptrdiff_t>(*at));
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, "peer deleted", {{"peer", name}});
  const std::string applyError = apply();
  api::writeMap(resp, 200, json::object{{"ok", true}, {"applyError", applyError}});
}

// Shared by the enable and disable routes, which differ only in the flag.
void App::setEnabled(http::Request& req, http::Response& resp, bool enabled) {
  const std::string id = req.params["id"];
  std::string name;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    const std::optional<std::size_t> at = peerByID(cfg, id);
    if (!at) return fail(noSuchPeer());
    cfg.peers[*at].enabled = enabled;
    name = cfg.peers[*at].name;
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  api::audit(req, enabled ? "peer enabled" : "peer disabled", {{"peer", name}});
  const std::string applyError = apply();
  const Config cfg = p_.store->Get();
  const std::optional<std::size_t> at = peerByID(cfg, id);
  if (!at) return api::writeErr(resp, noSuchPeer());
  api::writeMap(resp, 200, json::object{{"peer", peerView(cfg, cfg.peers[*at])}, {"applyError", applyError}});
}

void App::issueConfig(http::Request& req, http::Response& resp) {
  setupRequest delivery;
  // No body at all asks for the configuration to be shown.
  if (!req.body.empty() || req.bodyTruncated) {
    Result<json::object> body = api::readObject(req);
    if (!body) return api::writeErr(resp, body.error());
    Result<setupRequest> decoded = decodeSetupRequest(*body);
    if (!decoded) return api::writeErr(resp, decoded.error());
    delivery = std::move(*decoded);
  }
  const Time now = p_.auth->now();
  // Made before the delivery choice, like in createPeer, so a bad request fails before anything is
  // stored.
  Result<SetupLink> link = newLink(delivery, now);
  if (!link) return api::writeErr(resp, link.error());
  const std::string id = req.params["id"];

  if (delivery.wantsLink()) {
    std::string name;
    Status saved = p_.store->Update([&](Config& cfg) -> Status {
      const std::optional<std::size_t> at = peerByID(cfg, id);
      if (!at) return fail(noSuchPeer());
      // The current key keeps working until the link is redeemed.
      cfg.peers[*at].setup = *link;
      name = cfg.peers[*at].name;
      return {};
    });
    if (!saved) return api::writeErr(resp, saved.error());
    api::audit(req, "setup link created", {{"peer", name}, {"expires", link->expires.rfc3339()}});
    Result<json::object> answer = linkCreated(*this, req, id);
    if (!answer) return api::writeErr(resp, answer.error());
    return api::writeJSON(resp, 200, *answer);
  }

  // The new key pair and preshared key are made outside the store's lock; the private key is never
  // stored and exists only in this answer.
  Result<keyPair> keys = newKeys();
  if (!keys) return api::writeErr(resp, keys.error());
  const std::string psk = generatePresharedKey().base64();
  std::string name;
  Status saved = p_.store->Update([&](Config& cfg) -> Status {
    const std::optional<std::size_t> at = peerByID(cfg, id);
    if (!at) return fail(noSuchPeer());
    Peer& p = cfg.peers[*at];
    // A new public key replaces the old one at once, so the old client configuration stops
    // working, and any pending link is cancelled.
    p.publicKey = keys->publicKey;
    p.configIssued = now;
    p.setup.reset();
    // A peer set up without a preshared key keeps none.
    if (!p.presharedKey.empty()) p.presharedKey = psk;
    name = p.name;
    return {};
  });
  if (!saved) return api::writeErr(resp, saved.error());
  // Statistics kept under this id are dropped after the key change, so figures start again for the
  // new key.
  p_.stats->Forget(id);
  api::audit(req, "peer config issued", {{"peer", name}});
  // Same order as createPeer: render from a fresh copy, apply regardless of the result, and only
  // then check it.
  Result<json::object> answer = issue(id, keys->privateKey);
  const std::string applyError = apply();
  if (!answer) return api::writeErr(resp, answer.error());
  answer->emplace("applyError", applyError);
  api::writeJSON(resp, 200, *answer);
}

}  // namespace tq
