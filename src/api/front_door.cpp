// The front door: the web interface's files, the setup page and the decoy.
//
// Every request that no API or setup-link route claims lands in
// webHandler. The files come from memory (api/assets.h); the decoy setting
// is read from the store on every request, so switching it takes effect at
// once.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/app.h"
#include "api/assets.h"
#include "api/decoy.h"
#include "api/setup_links.h"

namespace tq {

namespace {

using api::kCacheForever;

// The tables are built before main, so a build missing one of the files
// stops the program at start rather than at the first request.
[[maybe_unused]] const bool kAssetsChecked = (api::checkEmbeddedAssets(), true);

constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kNoStore = "no-store";

// The files a setup page loads from below its own path.
constexpr std::string_view kSetupFiles[] = {"app.css", "setup.js", "favicon.svg", "apple-touch-icon.png",
                                            api::kFontFile};

void notFound(http::Response& resp) {
  resp.status = 404;
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.body = "404 page not found\n";
}

// Serves the embedded file name with the Cache-Control given; the plain
// 404 when this build has no such file (the optional display font).
void serveFile(const http::Request& req, http::Response& resp, std::string_view name, std::string_view cache) {
  std::optional<std::string_view> bytes = api::embeddedFile(name);
  if (!bytes) {
    notFound(resp);
    return;
  }
  api::serveBytes(req, resp, *bytes, api::contentTypeFor(name));
  resp.headers.set("Cache-Control", std::string(cache));
}

// The interface itself, by exact path.
void serveInterface(const http::Request& req, http::Response& resp) {
  const std::string_view path = req.path;
  if (path == "/") {
    api::serveBytes(req, resp, api::indexPage(), "text/html; charset=utf-8");
    resp.headers.set("Cache-Control", std::string(kNoCache));
    return;
  }
  if (path == "/favicon.ico") {
    resp.status = 301;
    resp.headers.set("Location", "/favicon.svg");
    return;
  }
  if (!path.starts_with('/')) {
    notFound(resp);
    return;
  }
  const std::string_view name = path.substr(1);
  const auto& versions = api::assetVersions();
  if (auto it = versions.find(name); it != versions.end()) {
    const bool current = req.queryValue("v") == it->second;
    serveFile(req, resp, name, current ? kCacheForever : kNoCache);
    return;
  }
  if (path == "/favicon.svg" || path == "/apple-touch-icon.png") {
    serveFile(req, resp, name, kNoCache);
    return;
  }
  if (name == api::kFontFile) {
    serveFile(req, resp, name, kCacheForever);
    return;
  }
  notFound(resp);
}

// One URL path segment: everything but the unreserved characters as %XX,
// so the result is also safe inside a double-quoted HTML attribute.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The setup page for a token: its href and src references that start
// with a slash point below the link's own path, with content versions.
std::string setupPageFor(std::string_view token) {
  const std::string prefix = "/setup/" + escapeSegment(token) + "/";
  std::string page(*api::embeddedFile("setup.html"));
  for (std::string_view attr : {"href=\"/", "src=\"/"}) {
    const std::string to = std::string(attr.substr(0, attr.size() - 1)) + prefix;
    for (std::size_t at = page.find(attr); at != std::string::npos; at = page.find(attr, at + to.size())) {
      page.replace(at, attr.size(), to);
    }
  }
  return api::fingerprint(page, prefix);
}

// With the decoy off every token may see the page (which then asks the
// API and shows whether the link is valid); with it on, only a token of a
// peer whose link has not expired.
bool setupAllowed(const Config& cfg, std::string_view token, Time now) {
  if (!cfg.decoy.enabled) return true;
  std::optional<std::size_t> i = peerByToken(cfg, token);
  if (!i || *i >= cfg.peers.size()) return false;
  const std::optional<SetupLink>& link = cfg.peers[*i].setup;
  return link.has_value() && now < link->expires;
}

}  // namespace

void App::webHandler(http::Request& req, http::Response& resp) {
  const Config cfg = p_.store->Get();
  if (cfg.decoy.enabled) {
    api::serveDecoy(resp, req, cfg.decoy.page);
    return;
  }
  serveInterface(req, resp);
}

void App::setupPage(http::Request& req, http::Response& resp) {
  const Config cfg = p_.store->Get();
  const std::string& token = req.params["token"];
  if (!setupAllowed(cfg, token, p_.auth->now())) {
    api::serveDecoy(resp, req, cfg.decoy.page);
    return;
  }
  api::serveBytes(req, resp, setupPageFor(token), "text/html; charset=utf-8");
  resp.headers.set("Cache-Control", std::string(kNoStore));
}

void App::setupAsset(http::Request& req, http::Response& resp) {
  const std::string& file = req.params["file"];
  bool listed = false;
  for (std::string_view name : kSetupFiles) listed = listed || file == name;
  if (!listed) {
    webHandler(req, resp);
    return;
  }
  const Config cfg = p_.store->Get();
  if (!setupAllowed(cfg, req.params["token"], p_.auth->now())) {
    api::serveDecoy(resp, req, cfg.decoy.page);
    return;
  }
  serveFile(req, resp, file, kNoStore);
}

}  // namespace tq
