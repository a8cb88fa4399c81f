/*
 * Works out who sent a request and reads or writes the session cookie. clientAddress trims the
 * peer address with hostPart, parses it with parseHost, and only when the peer is a loopback
 * address does it read X-Forwarded-For through firstHeader. The three cookie functions all use the
 * name kSessionCookie, so the value sessionCookie sets is the one sessionCookieValue finds and
 * clearSessionCookie overwrites.
 */
#include "auth/auth_request.h"

#include <fmt/format.h>

#include "util/netip.h"
#include "util/strings.h"

namespace tq {

namespace {

// The host of "host:port" or "[host]:port"; anything else is taken whole
// (the server gives the address without a port).
std::string_view hostPart(std::string_view addr) {
  // Bracketed form: "[::1]:8080" gives "::1", but "[::1]" with no port comes back whole, brackets
  // included.
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  const auto colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return addr.substr(0, colon);
  }
  return addr;
}

std::optional<IPAddr> parseHost(std::string_view text) { return IPAddr::parse(text, /*allowZone=*/true); }

}  // namespace

std::optional<std::string_view> firstHeader(const http::Request& req, std::string_view name) {
  for (const auto& [key, value] : req.headers.all()) {
    if (equalFoldASCII(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string clientAddress(const http::Request& req) {
  const std::string_view host = hostPart(req.remoteAddr);
  const auto hostIP = parseHost(host);
  // A peer that is not an address, or not loopback, is returned as is and the header is never
  // read.
  if (!hostIP || !hostIP->isLoopback()) return std::string(host);

  const auto forwarded = firstHeader(req, "X-Forwarded-For");
  if (!forwarded || trimSpace(*forwarded).empty()) return std::string(host);
  const auto hops = split(*forwarded, ',');
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const std::string_view hop = trimSpace(*it);
    const auto ip = parseHost(hop);
    if (!ip) break;  // not written by a proxy we trust: stop believing the header
    if (!ip->isLoopback()) return std::string(hop);
  }
  return std::string(host);
}

std::optional<std::string> sessionCookieValue(const http::Request& req) {
  for (const auto& [key, value] : req.headers.all()) {
    if (!equalFoldASCII(key, "Cookie")) continue;
    for (std::string_view part : split(value, ';')) {
      part = trimSpace(part);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != kSessionCookie) continue;
      std::string_view v = trimSpace(part.substr(eq + 1));
      // A quoted value "abc" yields abc. A single quote character stays, because both ends must be
      // quotes and the value must be at least two characters long.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string sessionCookie(std::string_view token, bool tls, int64_t sessionHours) {
  // Max-Age is in seconds, so the default 12 hours becomes 43200.
  if (sessionHours <= 0) sessionHours = 12;
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly{}; SameSite=Strict", kSessionCookie, token,
                     sessionHours * 3600, tls ? "; Secure" : "");
}

std::string clearSessionCookie(bool tls) {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly{}", kSessionCookie, tls ? "; Secure" : "");
}

}  // namespace tq
