// Setup links: the administrator side and the device side.
//
// The device side has no sign-in: the token in the path is the credential.
// Everything a redemption decides (PIN check, failure count, new key,
// removal of the link) happens inside one store update, so two devices
// racing for one link cannot both get a configuration.
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "api/app.h"
#include "api/audit.h"
#include "api/json_io.h"
#include "api/middleware.h"
#include "api/setup_links.h"
#include "auth/auth_request.h"
#include "util/wgkey.h"

namespace tq {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoSuchPeer = "no such peer";
constexpr std::string_view kNoLink = "this peer has no setup link";
constexpr std::string_view kLinkNotValid = "this link isn't valid";
constexpr std::string_view kSetupActor = "setup link";

// How many wrong PINs a link takes; the next one removes it.
constexpr int64_t kPINTries = 4;

bool samePIN(std::string_view stored, std::string_view sent) {
  if (stored.size() != sent.size()) return false;
  return CRYPTO_memcmp(stored.data(), sent.data(), stored.size()) == 0;
}

// What a redemption attempt came to, decided inside the store update.
enum class redeemOutcome { invalid, revoked, wrongPIN, issued };

}  // namespace

void App::getSetup(http::Request& req, http::Response& resp) {
  // The secret lets anyone take over the peer, so a read-only token may not
  // read it although this is a GET.
  if (api::who(req).Scope == "ro") return api::writeError(resp, 403, api::kReadOnlyToken);
  const Config cfg = p_.store->Get();
  const std::optional<std::size_t> at = peerByID(cfg, req.params["id"]);
  if (!at || !cfg.peers[*at].setup) return api::writeError(resp, 404, kNoLink);
  Result<json::object> secret = secretFor(req, *cfg.peers[*at].setup);
  if (!secret) return api::writeErr(resp, secret.error());
  api::writeMap(resp, 200, std::move(*secret));
}

void App::revokeSetup(http::Request& req, http::Response& resp) {
  const std::string id = req.params["id"];
  std::string name;
  Status st = p_.store->Update([&](Config& c) -> Status {
    const std::optional<std::size_t> at = peerByID(c, id);
    if (!at) return fail(userError(std::string(kNoSuchPeer)));
    name = c.peers[*at].name;
    c.peers[*at].setup.reset();
    return {};
  });
  if (!st) return api::writeErr(resp, st.error());
  api::audit(req, "setup link revoked", {{"peer", name}});
  const Config cfg = p_.store->Get();
  const std::optional<std::size_t> at = peerByID(cfg, id);
  if (!at) return api::writeError(resp, 400, kNoSuchPeer);  // deleted meanwhile
  api::writeMap(resp, 200, json::object{{"peer", peerView(cfg, cfg.peers[*at])}});
}

void App::setupInfo(http::Request& req, http::Response& resp) {
  const Config cfg = p_.store->Get();
  const std::optional<std::size_t> at = peerByToken(cfg, req.params["token"]);
  if (!at || !(p_.auth->now() < cfg.peers[*at].setup->expires)) {
    return api::writeError(resp, 404, kLinkNotValid);
  }
  const Peer& peer = cfg.peers[*at];
  api::writeMap(resp, 200,
                json::object{{"name", peer.name},
                             {"pinRequired", !peer.setup->pin.empty()},
                             {"expires", peer.setup->expires.rfc3339()}});
}

void App::setupRedeem(http::Request& req, http::Response& resp) {
  Result<json::object> body = api::readObject(req);
  if (!body) return api::writeErr(resp, body.error());
  Result<std::string> pin = api::textMember(*body, "pin");
  if (!pin) return api::writeErr(resp, pin.error());

  // Key material first, outside the store's lock.
  const WgKey privateKey = generatePrivateKey();
  Result<WgKey> pub = publicKey(privateKey);
  if (!pub) return api::writeErr(resp, pub.error());
  const std::string newPublic = pub->base64();
  const std::string newPreshared = generatePresharedKey().base64();

  const std::string remote = clientAddress(req);
  const std::string token = req.params["token"];

  redeemOutcome outcome = redeemOutcome::invalid;
  std::string peerID;
  std::string name;
  bool hadKey = false;
  int64_t triesLeft = 0;
  Status st = p_.store->Update([&](Config& c) -> Status {
    outcome = redeemOutcome::invalid;
    const Time now = p_.auth->now();
    const std::optional<std::size_t> at = peerByToken(c, token);
    // Nothing to change: the update is abandoned so the file is not rewritten.
    if (!at || !(now < c.peers[*at].setup->expires)) return fail(errorf("setup link not valid"));
    Peer& peer = c.peers[*at];
    SetupLink& link = *peer.setup;
    peerID = peer.id;
    name = peer.name;
    if (!link.pin.empty() && !samePIN(link.pin, *pin)) {
      const int64_t n = link.fails;
      link.fails = n + 1;
      triesLeft = kPINTries - n;
      if (triesLeft <= 0) {
        peer.setup.reset();
        outcome = redeemOutcome::revoked;
      } else {
        outcome = redeemOutcome::wrongPIN;
      }
      return {};
    }
    hadKey = !peer.publicKey.empty();
    peer.publicKey = newPublic;
    peer.configIssued = now;
    peer.setup.reset();
    if (!peer.presharedKey.empty()) peer.presharedKey = newPreshared;
    outcome = redeemOutcome::issued;
    return {};
  });

  switch (outcome) {
    case redeemOutcome::invalid:
      logWarn("setup link not valid", {{"remote", remote}});
      return api::writeError(resp, 404, kLinkNotValid);
    case redeemOutcome::revoked:
      if (!st) return api::writeErr(resp, st.error());
      api::auditAs(kSetupActor, remote, "setup link revoked after wrong PINs", {{"peer", name}}, kLevelWarn);
      return api::writeError(resp, 404, kLinkNotValid);
    case redeemOutcome::wrongPIN:
      if (!st) return api::writeErr(resp, st.error());
      logWarn("setup link: wrong PIN", {{"peer", name}, {"remote", remote}});
      return api::writeMap(resp, 403,
                           json::object{{"error", fmt::format("Wrong PIN. {} tries left.", triesLeft)},
                                        {"triesLeft", triesLeft}});
    case redeemOutcome::issued:
      break;
  }
  if (!st) return api::writeErr(resp, st.error());

  if (hadKey) p_.stats->Forget(peerID);
  api::auditAs(kSetupActor, remote, "peer config issued", {{"peer", name}});
  Result<json::object> issued = issue(peerID, privateKey.base64());
  if (const std::string err = apply(); !err.empty()) {
    logError("apply after setup link failed", {{"err", err}});
  }
  if (!issued) return api::writeErr(resp, issued.error());
  api::writeMap(resp, 200,
                json::object{{"name", name}, {"config", (*issued)["config"]}, {"qr", (*issued)["qr"]}});
}

}  // namespace tq
