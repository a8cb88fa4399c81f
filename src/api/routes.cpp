// The route table of the service: every endpoint of the API, the setup
// pages and the front door, with the layers around them.
#include <string_view>

#include "api/app.h"
#include "api/json_io.h"
#include "api/middleware.h"
#include "api/unbuilt.h"
#include "web/router.h"

namespace tq {

namespace {

// Body of the JSON 404 for paths under /api/ that no route matches.
constexpr std::string_view kNoSuchEndpoint = "no such endpoint";
// Endpoints whose handlers arrive in later versions answer through their
// own route, behind the same guard, so clients see the final access rules.
void notAvailable(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }

// Answers unknown API paths as JSON, so they never reach the web interface's handler.
void noSuchEndpoint(http::Request& /*req*/, http::Response& resp) { api::writeError(resp, 404, kNoSuchEndpoint); }

}  // namespace

// Builds the router once; the result borrows this App and its auth component, which must outlive
// every copy of the handler.
http::Handler App::routes() {
  using http::Request;
  using http::Response;
  // Turns a member-function pointer into a handler bound to this App.
  auto method = [this](void (App::*m)(Request&, Response&)) {
    return [this, m](Request& req, Response& resp) { (this->*m)(req, resp); };
  };
  Auth& auth = *p_.auth;
  // Captures auth by reference, as guard borrows it.
  auto guarded = [&auth](http::Handler h, bool adminOnly) { return api::guard(auth, std::move(h), adminOnly); };

  // Shared so every copy of the returned handler uses the one router.
  auto r = std::make_shared<http::Router>();

  // No sign-in needed.
  r->add("POST", "/api/v1/auth/login", method(&App::login));
  // Routes registered before this point's guarded ones take no guard, so they authenticate (or
  // not) themselves.
  r->add("POST", "/api/v1/auth/logout", method(&App::logout));
  r->add("GET", "/api/v1/auth/options", method(&App::signInOptions));
  r->add("POST", "/api/v1/auth/login/totp", method(&App::loginTOTP));
  r->add("POST", "/api/v1/auth/login/recovery", method(&App::loginRecovery));
  // Security-key and passkey sign-in answer "not available" without a guard, as the other sign-in
  // steps do.
  for (std::string_view path : {"/api/v1/auth/login/key/begin", "/api/v1/auth/login/key/finish",
                                "/api/v1/auth/login/passkey/begin", "/api/v1/auth/login/passkey/finish"}) {
    r->add("POST", path, notAvailable);
  }
  r->add("GET", "/api/v1/setup/{token}", method(&App::setupInfo));
  r->add("POST", "/api/v1/setup/{token}", method(&App::setupRedeem));
  r->add("GET", "/setup/{token}", method(&App::setupPage));
  r->add("GET", "/setup/{token}/{file}", method(&App::setupAsset));

  // Sessions only: API tokens are refused.
  struct route {
    std::string_view method;
    std::string_view path;
  };
  struct handled {
    std::string_view method;
    std::string_view path;
    void (App::*handler)(Request&, Response&);
  };
  for (const handled& h : std::initializer_list<handled>{
           {"GET", "/api/v1/auth/mfa", &App::mfaStatus},
           {"POST", "/api/v1/auth/mfa/totp/setup", &App::totpSetup},
           {"POST", "/api/v1/auth/mfa/totp/confirm", &App::totpConfirm},
           {"DELETE", "/api/v1/auth/mfa/totp", &App::totpRemove},
           {"POST", "/api/v1/auth/mfa/recovery-codes", &App::newRecoveryCodesHandler},
           {"GET", "/api/v1/users", &App::listUsers},
           {"POST", "/api/v1/users", &App::createUser},
           {"PATCH", "/api/v1/users/{id}", &App::patchUser},
           {"POST", "/api/v1/users/{id}/reset-password", &App::resetPassword},
           {"DELETE", "/api/v1/users/{id}", &App::deleteUser},
           {"POST", "/api/v1/users/{id}/reset-mfa", &App::resetMFA},
           {"GET", "/api/v1/tokens", &App::listTokens},
           {"POST", "/api/v1/tokens", &App::createToken},
           {"DELETE", "/api/v1/tokens/{id}", &App::deleteToken},
       }) {
    // adminOnly true: per gateFor, a principal that is not IsAdmin (an API token) is refused with
    // 403 before the handler runs.
    r->add(h.method, h.path, guarded(method(h.handler), true));
  }
  r->add("GET", "/api/v1/backup", guarded(method(&App::backup), true));
  r->add("POST", "/api/v1/restore", guarded(method(&App::restore), true));
  // Passkeys arrive in a later version.
  for (const route& rt : std::initializer_list<route>{
           {"POST", "/api/v1/auth/mfa/keys/begin"},
           {"POST", "/api/v1/auth/mfa/keys/finish"},
           {"PATCH", "/api/v1/auth/mfa/keys/{id}"},
           {"DELETE", "/api/v1/auth/mfa/keys/{id}"},
       }) {
    r->add(rt.method, rt.path, guarded(notAvailable, true));
  }
  // Sessions only; gateFor lets this exact path through while a password change is pending, so the
  // user can leave that state.
  r->add("POST", "/api/v1/auth/password", guarded(method(&App::changePassword), true));

  // Sessions and API tokens.
  r->add("GET", "/api/v1/auth/me", guarded(method(&App::me), false));
  // Open to API tokens as well; a read-only token passes here, since these routes are GET.
  r->add("GET", "/api/v1/logs", guarded(method(&App::logs), false));
  r->add("GET", "/api/v1/logs/download", guarded(method(&App::downloadLog), false));
  // Open to tokens too; for a token with scope "ro" the gate refuses every route in this list
  // whose method is not GET.
  for (const handled& h : std::initializer_list<handled>{
           {"GET", "/api/v1/status", &App::status},
           {"GET", "/api/v1/stats", &App::allStats},
           {"GET", "/api/v1/server", &App::getServer},
           {"PATCH", "/api/v1/server", &App::patchServer},
           {"POST", "/api/v1/server/rotate-key", &App::rotateServerKey},
           {"GET", "/api/v1/server/detect-ip", &App::detectIP},
           {"GET", "/api/v1/peers", &App::listPeers},
           {"POST", "/api/v1/peers", &App::createPeer},
           {"GET", "/api/v1/peers/{id}", &App::getPeer},
           {"PATCH", "/api/v1/peers/{id}", &App::patchPeer},
           {"DELETE", "/api/v1/peers/{id}", &App::deletePeer},
           {"POST", "/api/v1/peers/{id}/issue-config", &App::issueConfig},
           {"GET", "/api/v1/peers/{id}/stats", &App::peerStats},
           {"GET", "/api/v1/peers/{id}/latency", &App::peerLatency},
           {"GET", "/api/v1/peers/{id}/sessions", &App::peerSessions},
           {"GET", "/api/v1/peers/{id}/setup", &App::getSetup},
           {"DELETE", "/api/v1/peers/{id}/setup", &App::revokeSetup},
           {"GET", "/api/v1/settings", &App::getSettings},
           {"PATCH", "/api/v1/settings", &App::patchSettings},
           {"POST", "/api/v1/restart", &App::restart},
       }) {
    r->add(h.method, h.path, guarded(method(h.handler), false));
  }
  // setEnabled takes an extra flag, so it gets a lambda instead of the method adapter.
  r->add("POST", "/api/v1/peers/{id}/enable",
         guarded([this](Request& req, Response& resp) { setEnabled(req, resp, true); }, false));
  r->add("POST", "/api/v1/peers/{id}/disable",
         guarded([this](Request& req, Response& resp) { setEnabled(req, resp, false); }, false));

  // Unmatched paths under /api/ get the JSON 404; any other unmatched path goes to the web
  // interface.
  r->fallback("/api/", noSuchEndpoint);
  r->fallback("/", method(&App::webHandler));

  http::Handler table = [r](Request& req, Response& resp) { (*r)(req, resp); };
  // securityHeaders is outermost, so even a cross-origin 403 or a guard refusal carries the
  // security headers.
  return api::securityHeaders(api::crossOrigin(std::move(table)));
}

}  // namespace tq
