// What Auth reads from a request and the session cookie it hands out.
//
// Only the inline parts of http::Request are used (the header list, the
// peer address, the TLS flag), so the auth library does not depend on the
// web server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace tq {

inline constexpr std::string_view kSessionCookie = "TARNQUILL_session";

// The first value of the header (names compare ignoring ASCII case), or
// nothing when absent.
std::optional<std::string_view> firstHeader(const http::Request& req, std::string_view name);

// The client's address. The host part of the connection's peer address (the
// whole text when it has no port). When that host is a loopback address and
// the request carries X-Forwarded-For, the proxy on this machine names the
// client: the right-most element that is an address and not loopback. The
// elements further left were written by the client itself and could be
// anything, so trusting them would let a client pick its own throttle key.
// A header without such an element is ignored; from any other host the
// header is always ignored.
std::string clientAddress(const http::Request& req);

// The value of the first cookie named kSessionCookie (surrounding double
// quotes removed), or nothing.
std::optional<std::string> sessionCookieValue(const http::Request& req);

// The Set-Cookie value that hands out a session: Path=/, Max-Age of the
// session lifetime, HttpOnly, Secure only over TLS, SameSite=Strict.
// sessionHours <= 0 counts as the default 12.
std::string sessionCookie(std::string_view token, bool tls, int64_t sessionHours);

// The Set-Cookie value of the logout: an empty value that expires now,
// HttpOnly, Secure only over TLS, no SameSite.
std::string clearSessionCookie(bool tls);

}  // namespace tq
