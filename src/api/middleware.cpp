/*
 * Wraps http::Handler functions with checks that run before the API handlers. securityHeaders adds
 * browser protection headers, and crossOrigin answers 403 to state-changing requests from another
 * site. guard authenticates, applies gateFor's checks and stores the principal on the request; who
 * reads that principal back inside handlers. gateFor depends only on its arguments, so the order
 * of its checks decides which refusal a request sees.
 */
#include "api/middleware.h"

#include <any>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "api/json_io.h"

namespace tq::api {

http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& resp) {
    resp.headers.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
    resp.headers.set("X-Content-Type-Options", "nosniff");
    resp.headers.set("Referrer-Policy", "no-referrer");
    resp.headers.set("X-Frame-Options", "DENY");
    // Only over TLS: a browser ignores it on plain HTTP, and announcing it
    // there would be a promise the listener cannot keep.
    if (req.tls) resp.headers.set("Strict-Transport-Security", "max-age=31536000");
    next(req, resp);
  };
}

namespace {

// The host[:port] of an origin such as "https://vpn.example.com:8443";
// empty for "null" and anything without a scheme.
std::string_view originHost(std::string_view origin) {
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::optional<std::string_view> crossOriginRefusal(const http::Request& req) {
  // Only GET, HEAD and OPTIONS pass without any origin check.
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return std::nullopt;
  const std::string_view site = req.headers.get("Sec-Fetch-Site");
  // When the browser sent Sec-Fetch-Site, its verdict alone decides and Origin is not consulted.
  if (!site.empty()) {
    if (site == "same-origin" || site == "none") return std::nullopt;
    return kCrossOriginFetchSite;
  }
  // A request with neither header is let through.
  if (!req.headers.has("Origin")) return std::nullopt;
  const std::string_view host = originHost(req.headers.get("Origin"));
  // The comparison is exact text, port included, so "vpn.example.com:8443" matches only a Host
  // header of the same form.
  if (!host.empty() && host == req.headers.get("Host")) return std::nullopt;
  return kCrossOriginOrigin;
}

http::Handler crossOrigin(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& resp) {
    if (std::optional<std::string_view> refusal = crossOriginRefusal(req)) {
      resp.status = 403;
      resp.headers.set("Content-Type", "text/plain; charset=utf-8");
      resp.body = std::string(*refusal);
      resp.body += '\n';
      return;
    }
    next(req, resp);
  };
}

namespace {

constexpr std::string_view kMePath = "/api/v1/auth/me";
constexpr std::string_view kPasswordPath = "/api/v1/auth/password";
constexpr std::string_view kMFAPrefix = "/api/v1/auth/mfa";

}  // namespace

std::optional<gateRefusal> gateFor(const std::optional<principal>& who, std::string_view method,
                                   std::string_view path, bool adminOnly) {
  // Checks run in a fixed order: signed in, admin, password change, second-factor setup, then
  // read-only scope.
  if (!who) return gateRefusal{401, kNotSignedIn, {}};
  if (adminOnly && !who->IsAdmin) return gateRefusal{403, kTokensRefused, {}};
  // The account paths stay reachable so that a blocked user can still read their profile and
  // change the password.
  const bool accountPath = path == kMePath || path == kPasswordPath;
  if (who->MustChangePassword && !accountPath) return gateRefusal{403, kPasswordChangeFirst, kPasswordChangeCode};
  if (who->MFASetupRequired && !accountPath && !path.starts_with(kMFAPrefix)) {
    return gateRefusal{403, kMFASetupFirst, kMFASetupCode};
  }
  // A read-only token is refused every method but GET, HEAD included.
  if (who->Scope == "ro" && method != "GET") return gateRefusal{403, kReadOnlyToken, {}};
  return std::nullopt;
}

http::Handler guard(Auth& auth, http::Handler next, bool adminOnly) {
  return [&auth, next = std::move(next), adminOnly](http::Request& req, http::Response& resp) {
    std::optional<principal> p = auth.Authenticate(req);
    if (std::optional<gateRefusal> refusal = gateFor(p, req.method, req.path, adminOnly)) {
      writeError(resp, refusal->status, refusal->error, refusal->code);
      return;
    }
    // Dereferencing p is sound here because gateFor refuses an empty principal with 401.
    req.principal = std::move(*p);
    next(req, resp);
  };
}

const principal& who(const http::Request& req) {
  // The pointer form of any_cast yields null instead of throwing, so a request that never passed
  // guard aborts the process.
  const principal* p = std::any_cast<principal>(&req.principal);
  if (p == nullptr) {
    std::fputs("tarnquill: who() called on a request the guard did not pass\n", stderr);
    std::abort();
  }
  return *p;
}

}  // namespace tq::api
