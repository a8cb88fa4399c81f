// Setup links: a one-time URL (and optionally a PIN) through which the
// owner of a device fetches its configuration, made with a key pair the
// server creates at that moment and does not keep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/config.h"
#include "util/error.h"
#include "util/time.h"
#include "web/http.h"

namespace tq {

// The delivery part of a create or issue request.
struct setupRequest {
  std::string delivery;          // "", "show" or "link"
  int64_t linkHours = 0;         // 0 means 24; else 1, 24 or 168
  std::optional<bool> linkPIN;   // absent or true: a PIN is made

  bool wantsLink() const { return delivery == "link"; }
};

// The three members of a request object (absent members keep their zero
// values); a wrong type is the user error "invalid JSON: <key>: ...".
Result<setupRequest> decodeSetupRequest(const boost::json::object& body);

// Checks the request and makes a link created at now: "delivery must be
// show or link", "linkHours must be 1, 24 or 168" (user errors).
Result<SetupLink> newLink(const setupRequest& req, Time now);

// Four decimal digits, uniformly drawn ("0042").
std::string randomPIN();

// The link's state for a peer view: {created, expires, expired,
// pinRequired, pinFails}; null when there is no link.
boost::json::value viewSetup(const std::optional<SetupLink>& link, Time now);

// "https://<Host>" or "http://<Host>": https for TLS requests and for
// plain ones from a loopback address carrying X-Forwarded-Proto "https".
std::string setupBase(const http::Request& req);

// True when the request's TCP peer is a loopback address.
bool fromLoopback(const http::Request& req);

// What the administrator passes on: {url, path, pin (when set), expires,
// qr}; the QR encoder's error when the URL is too long.
Result<boost::json::object> secretFor(const http::Request& req, const SetupLink& link);

// The index of the last peer whose link's token equals token, compared in
// constant time over every peer with a link; none for an empty token.
// Expiry is the caller's to check.
std::optional<std::size_t> peerByToken(const Config& cfg, std::string_view token);

}  // namespace tq
