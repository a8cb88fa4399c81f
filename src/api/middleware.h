// The layers wrapped around the API's handlers: security headers on every
// response, refusal of cross-origin state-changing requests, and the guard
// that authenticates a request and applies the access gates before an API
// handler runs. All are plain functions from handler to handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "auth/principal.h"
#include "web/http.h"

namespace tq::api {

// Texts and codes of the guard's refusals, as the caller sees them.
inline constexpr std::string_view kNotSignedIn = "not signed in";
inline constexpr std::string_view kTokensRefused = "API tokens cannot do this; sign in to the web interface";
inline constexpr std::string_view kPasswordChangeFirst = "choose a new password first";
inline constexpr std::string_view kPasswordChangeCode = "password_change_required";
inline constexpr std::string_view kMFASetupFirst = "set up two-step sign-in first";
inline constexpr std::string_view kMFASetupCode = "mfa_setup_required";
inline constexpr std::string_view kReadOnlyToken = "this token is read-only";

// The cross-origin refusals (plain-text 403 bodies).
inline constexpr std::string_view kCrossOriginFetchSite = "cross-origin request detected from Sec-Fetch-Site header";
inline constexpr std::string_view kCrossOriginOrigin =
    "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does not "
    "match Host";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

// Sets Content-Security-Policy, X-Content-Type-Options, Referrer-Policy and
// X-Frame-Options on every response, and Strict-Transport-Security when the
// request came over TLS, before calling next (which may remove them again).
http::Handler securityHeaders(http::Handler next);

// The cross-origin decision alone: the refusal text, or nothing when the
// request may pass. GET, HEAD and OPTIONS always pass; otherwise a
// Sec-Fetch-Site of "same-origin" or "none" passes and any other non-empty
// value is refused; without it, no Origin or an Origin whose host part
// equals Host passes.
std::optional<std::string_view> crossOriginRefusal(const http::Request& req);

// Refuses what crossOriginRefusal refuses with 403 and a plain-text body;
// calls next otherwise.
http::Handler crossOrigin(http::Handler next);

// One gate's refusal: the status and the error body.
struct gateRefusal {
  int status = 0;
  std::string_view error;
  std::string_view code;  // empty when the body carries no code

  friend bool operator==(const gateRefusal&, const gateRefusal&) = default;
};

// The access gates in order, as a pure function of who asks (nothing when
// authentication failed) and what is asked; the first gate that refuses
// decides, nothing when every gate passes:
//  1. no principal: 401 kNotSignedIn;
//  2. adminOnly and not IsAdmin (an API token): 403 kTokensRefused;
//  3. MustChangePassword, unless the path is exactly /api/v1/auth/me or
//     /api/v1/auth/password: 403 kPasswordChangeFirst;
//  4. MFASetupRequired, unless the path is one of those two or begins with
//     /api/v1/auth/mfa: 403 kMFASetupFirst;
//  5. Scope "ro" and a method other than GET (HEAD too): 403 kReadOnlyToken.
std::optional<gateRefusal> gateFor(const std::optional<principal>& who, std::string_view method,
                                   std::string_view path, bool adminOnly);

// Authenticates through auth (borrowed; must outlive the handler), applies
// gateFor and answers a refusal as a JSON error body; otherwise stores the
// principal in Request::principal and calls next.
http::Handler guard(Auth& auth, http::Handler next, bool adminOnly);

// The principal the guard stored. Only handlers behind guard may call it:
// a request without one is a programming error and aborts.
const principal& who(const http::Request& req);

}  // namespace tq::api
