/*
 * Creates, shows and finds the setup links of peers. decodeSetupRequest reads a request body into
 * a setupRequest, and newLink checks it and makes the token, the optional PIN and the expiry.
 * viewSetup renders a link's state, and secretFor renders the link itself as a URL plus a QR
 * image, built on setupBase. peerByToken finds the peer owning a token, comparing every stored
 * token through sameSecret without stopping early. setupBase honours an X-Forwarded-Proto header
 * only when fromLoopback, through peerHost, finds the TCP peer to be a loopback address.
 */
#include "api/setup_links.h"

#include <chrono>
#include <cstddef>
#include <string>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "api/json_io.h"
#include "api/qr.h"
#include "auth/auth_request.h"
#include "util/netip.h"
#include "util/random.h"

namespace tq {

namespace json = boost::json;

namespace {

// Random bytes behind a token: 24 bytes give 32 URL-safe characters.
constexpr std::size_t kTokenBytes = 24;

// The host of the TCP peer address: "[v6]:port" and "v4:port" lose their
// port (the server normally gives the bare address already).
std::string_view peerHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close != std::string_view::npos) return addr.substr(1, close - 1);
    return addr;
  }
  const auto colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return addr.substr(0, colon);
  }
  return addr;
}

// Equal texts, compared without an early exit on the first differing byte.
// Only the lengths may show through the timing.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<setupRequest> decodeSetupRequest(const json::object& body) {
  setupRequest r;
  Result<std::string> delivery = api::textMember(body, "delivery");
  if (!delivery) return fail(delivery.error());
  r.delivery = std::move(*delivery);
  // An absent or null linkHours leaves r.linkHours untouched; a non-integer value is rejected.
  if (const json::value* h = api::member(body, "linkHours"); h != nullptr && !h->is_null()) {
    auto n = json::try_value_to<int64_t>(*h);
    if (!n) return fail(badRequest("invalid JSON: linkHours: expected an integer"));
    r.linkHours = *n;
  }
  Result<std::optional<bool>> pin = api::boolMember(body, "linkPIN");
  if (!pin) return fail(pin.error());
  r.linkPIN = *pin;
  return r;
}

Result<SetupLink> newLink(const setupRequest& req, Time now) {
  if (!req.delivery.empty() && req.delivery != "show" && req.delivery != "link") {
    return fail(userError("delivery must be show or link"));
  }
  // 0 stands for the default of 24 hours, so a request without linkHours still passes; only 1, 24
  // and 168 are accepted.
  const int64_t hours = req.linkHours == 0 ? 24 : req.linkHours;
  if (hours != 1 && hours != 24 && hours != 168) return fail(userError("linkHours must be 1, 24 or 168"));
  SetupLink link;
  link.token = randomString(kTokenBytes);
  // An absent linkPIN counts as yes: a PIN is made unless false was sent.
  if (req.linkPIN.value_or(true)) link.pin = randomPIN();
  link.created = now;
  link.expires = now + std::chrono::hours(hours);
  link.fails = 0;
  return link;
}

// Zero-padded to four digits, so 42 becomes 0042.
std::string randomPIN() { return fmt::format("{:04}", randomBelow(10000)); }

json::value viewSetup(const std::optional<SetupLink>& link, Time now) {
  if (!link) return nullptr;
  // The test is !(now < expires), so a link counts as expired from its expiry instant on;
  // setupInfo and setupRedeem use the same test.
  return json::object{{"created", link->created.rfc3339()},
                      {"expires", link->expires.rfc3339()},
                      {"expired", !(now < link->expires)},
                      {"pinRequired", !link->pin.empty()},
                      {"pinFails", link->fails}};
}

bool fromLoopback(const http::Request& req) {
  const auto ip = IPAddr::parse(peerHost(req.remoteAddr), /*allowZone=*/true);
  return ip && ip->isLoopback();
}

std::string setupBase(const http::Request& req) {
  bool https = req.tls;
  // X-Forwarded-Proto is believed only from a loopback peer; a direct TLS connection is https
  // regardless of headers.
  if (!https && fromLoopback(req)) {
    const auto proto = firstHeader(req, "X-Forwarded-Proto");
    https = proto && *proto == "https";
  }
  return std::string(https ? "https://" : "http://") + std::string(req.headers.get("Host"));
}

Result<json::object> secretFor(const http::Request& req, const SetupLink& link) {
  const std::string path = "/setup/" + link.token;
  const std::string url = setupBase(req) + path;
  Result<std::string> qr = qrDataURL(url);
  if (!qr) return fail(qr.error());
  json::object out{{"url", url}, {"path", path}};
  if (!link.pin.empty()) out["pin"] = link.pin;
  out["expires"] = link.expires.rfc3339();
  out["qr"] = std::move(*qr);
  return out;
}

std::optional<std::size_t> peerByToken(const Config& cfg, std::string_view token) {
  // An empty token never matches, not even a link whose stored token is empty, which sameSecret
  // would count as equal.
  if (token.empty()) return std::nullopt;
  // Every link is compared, and a match only changes which index is kept,
  // so the time taken does not tell where (or whether) the token matched.
  std::size_t found = cfg.peers.size();
  for (std::size_t i = 0; i < cfg.peers.size(); ++i) {
    const std::optional<SetupLink>& link = cfg.peers[i].setup;
    if (!link) continue;
    const bool match = sameSecret(link->token, token);
    // If two links share a token, the last matching index wins.
    found = match ? i : found;
  }
  // found keeps the sentinel peers.size() when no link matched.
  if (found == cfg.peers.size()) return std::nullopt;
  return found;
}

}  // namespace tq
