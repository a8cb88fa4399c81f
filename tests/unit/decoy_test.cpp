// The decoy pages, through the route table with the decoy switched on, and
// their builders on their own.
#include "api/decoy.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/assets.h"
#include "api/middleware.h"
#include "support/app_fixture.h"
#include "util/codec.h"

namespace tq {
namespace {

using namespace ::tq::testing;

// The stock pages as the nginx 1.24 and Ubuntu apache2 2.4.58 packages
// ship them: size and SHA-256 of the files installed by those packages.
constexpr std::size_t kNginxSize = 615;
// The digests are compared with sha256Hex output, so they must stay lowercase hex; a page that
// differs by a single byte, line endings included, fails the digest check.
constexpr std::string_view kNginxSHA256 = "fb47468a2cd3953c7131431991afcc6a2703f14640520102eea0a685a7e8d6de";
constexpr std::size_t kApacheSize = 10671;
constexpr std::string_view kApacheSHA256 = "6faef4d5d777fdcaa653766b0ac8b9ed32d0fd87f7dcd79f02ff524dd1b0eb69";

// Hex-encodes the raw SHA-256 of a body so it can be compared with the digest constants above as a
// plain string.
std::string sha256Hex(std::string_view s) { return hexEncode(sha256(s)); }

// The nginx kind's error pages use CRLF line endings, unlike the pages below, which use bare LF;
// every comparison here is byte for byte, so the endings matter.
const std::string kNginx404 =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
    "<hr><center>nginx/1.24.0 (Ubuntu)</center>\r\n</body>\r\n</html>\r\n";
const std::string kNginx405 =
    "<html>\r\n<head><title>405 Not Allowed</title></head>\r\n<body>\r\n<center><h1>405 Not Allowed</h1></center>\r\n"
    "<hr><center>nginx/1.24.0 (Ubuntu)</center>\r\n</body>\r\n</html>\r\n";
// The error pages shared by the soon, forbidden and private kinds; the blank kind answers errors
// with an empty body instead.
const std::string kPlain404 =
    "<!DOCTYPE html>\n<html>\n<head><title>404 Not Found</title></head>\n<body>\n<h1>404 Not Found</h1>\n</body>\n"
    "</html>\n";
const std::string kPlain405 =
    "<!DOCTYPE html>\n<html>\n<head><title>405 Not Allowed</title></head>\n<body>\n<h1>405 Not Allowed</h1>\n"
    "</body>\n</html>\n";
// Index body of the forbidden kind, sent with status 403 on / and /index.html, while other paths
// still get the plain 404 and 405 pages.
const std::string kForbidden =
    "<!DOCTYPE html>\n<html>\n<head><title>403 Forbidden</title></head>\n<body>\n<h1>Forbidden</h1>\n"
    "<p>You don't have permission to access this resource.</p>\n</body>\n</html>\n";

// Builds the apache kind's 404 page from a host and port already split and escaped by the caller,
// e.g. apache404("vpn.example", "80") for a plain request with Host vpn.example.
std::string apache404(std::string_view host, std::string_view port) {
  return fmt::format(
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>404 Not Found</title>\n"
      "</head><body>\n<h1>Not Found</h1>\n<p>The requested URL was not found on this server.</p>\n<hr>\n"
      "<address>Apache/2.4.58 (Ubuntu) Server at {} Port {}</address>\n</body></html>\n",
      host, port);
}

// Fixture that sends requests through the full route table; setDecoy changes the live config, and
// the next call already sees the new setting.
class DecoyTest : public AppTest {
 protected:
  // Sets the switch and the page kind in one update call; page is copied into the config, so the
  // argument need not outlive the call.
  void setDecoy(bool on, std::string page) {
    update([&](Config& c) {
      c.decoy.enabled = on;
      c.decoy.page = page;
      return Status{};
    });
  }
};

// The stock pages must not depend on the Host header: the second host contains markup, and a page
// that echoed it, escaped or raw, would change both size and digest.
TEST_F(DecoyTest, StockPagesAreTheShippedBytes) {
  const struct {
    std::string_view kind;
    std::size_t size;
    std::string_view digest;
  } cases[] = {{"nginx", kNginxSize, kNginxSHA256}, {"apache", kApacheSize, kApacheSHA256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    setDecoy(true, std::string(c.kind));
    for (std::string_view host : {"vpn.example.com", "<x>"}) {
      http::Response resp = call("GET", "/", {{"Host", std::string(host)}});
      EXPECT_EQ(resp.status, 200);
      // The size gives a readable hint when the digest check fails.
      EXPECT_EQ(resp.body.size(), c.size);
      EXPECT_EQ(sha256Hex(resp.body), c.digest);
    }
  }
}

// Every kind: the index page on / and /index.html, 404 on other GETs,
// 405 on other methods; the Server header only where the kind has one.
TEST_F(DecoyTest, KindsAnswerLikeTheirServers) {
  // The expected index bodies are read from the same embedded files the server serves, so this
  // test checks routing and headers; StockPagesAreTheShippedBytes covers the bytes themselves.
  const std::string apacheIndex(*api::embeddedFile("decoy/apache-ubuntu-index.html"));
  const std::string nginxIndex(*api::embeddedFile("decoy/nginx-index.html"));
  // The apache kind's 405 page names the request method, here POST, and the host and port split
  // from Host; with no port and no TLS the port is 80.
  const std::string apache405 =
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>405 Not Allowed</title>\n"
      "</head><body>\n<h1>Method Not Allowed</h1>\n<p>The requested method POST is not allowed for this URL.</p>\n"
      "<hr>\n<address>Apache/2.4.58 (Ubuntu) Server at vpn.example Port 80</address>\n</body></html>\n";
  // One row per kind: server is the expected Server header value, empty meaning the header must be
  // absent, and indexStatus differs from 200 only for forbidden.
  const struct {
    std::string_view kind;
    std::string_view server;
    int indexStatus;
    std::string index;
    std::string notFound;
    std::string notAllowed;
  } cases[] = {
      {"nginx", "nginx/1.24.0 (Ubuntu)", 200, nginxIndex, kNginx404, kNginx405},
      {"apache", "Apache/2.4.58 (Ubuntu)", 200, apacheIndex, apache404("vpn.example", "80"), apache405},
      {"soon", "", 200, api::soonIndex("vpn.example"), kPlain404, kPlain405},
      {"blank", "", 200, "", "", ""},
      {"forbidden", "", 403, kForbidden, kPlain404, kPlain405},
      {"private", "", 200, std::string(*api::embeddedFile("decoy/private-index.html")), kPlain404, kPlain405},
  };
  // Every request carries the same Host, so the apache pages can be fixed strings naming
  // vpn.example and port 80.
  const Headers host = {{"Host", "vpn.example"}};
  for (const auto& c : cases) {
    setDecoy(true, std::string(c.kind));
    // body refers into the current case row, which outlives this inner loop, so no page is copied
    // per request.
    const struct {
      std::string_view method;
      std::string_view target;
      int status;
      const std::string& body;
    } requests[] = {
        {"GET", "/", c.indexStatus, c.index},
        {"GET", "/index.html", c.indexStatus, c.index},
        {"GET", "/?q=1", c.indexStatus, c.index},
        {"GET", "/app.js", 404, c.notFound},
        {"GET", "/favicon.ico", 404, c.notFound},
        {"GET", "/setup/x/y/z", 404, c.notFound},
        {"POST", "/", 405, c.notAllowed},
        {"POST", "/anything", 405, c.notAllowed},
    };
    // A query string stays on the index route, /?q=1 gets the index, while every other GET path,
    // nested ones under /setup included, gets the kind's 404.
    for (const auto& r : requests) {
      SCOPED_TRACE(fmt::format("{}: {} {}", c.kind, r.method, r.target));
      http::Response resp = call(std::string(r.method), std::string(r.target), host);
      EXPECT_EQ(resp.status, r.status);
      EXPECT_EQ(resp.body, r.body);
      EXPECT_EQ(resp.headers.get("Content-Type"), "text/html");
      // Both checks are needed: has() ties the header's presence to whether the kind names a
      // server, get() ties its exact value.
      EXPECT_EQ(resp.headers.has("Server"), !c.server.empty());
      EXPECT_EQ(resp.headers.get("Server"), c.server);
      EXPECT_FALSE(resp.headers.has("Allow"));
      EXPECT_FALSE(resp.headers.has("Location"));
    }
  }
}

// Each kind, on the index and on missing paths including ones under /setup, must send none of
// these headers; the last call argument is the TLS flag, so even Strict-Transport-Security is
// absent over TLS.
TEST_F(DecoyTest, NoSecurityOrCacheHeaders) {
  for (std::string_view kind : {"nginx", "apache", "soon", "blank", "forbidden", "private"}) {
    setDecoy(true, std::string(kind));
    for (std::string_view target : {"/", "/app.js?v=1", "/setup/nope", "/setup/nope/app.css"}) {
      SCOPED_TRACE(fmt::format("{} {}", kind, target));
      http::Response resp = call("GET", std::string(target), {}, "", true);
      for (std::string_view h : {"Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy",
                                 "X-Frame-Options", "Strict-Transport-Security", "Cache-Control"}) {
        EXPECT_FALSE(resp.headers.has(h)) << h;
      }
    }
  }
}

// HEAD must mirror GET with the same status and the same full header list but an empty body;
// forbidden is included so a 403 index is covered too.
TEST_F(DecoyTest, HeadGetsTheStatusAndHeadersWithoutABody) {
  for (std::string_view kind : {"nginx", "forbidden"}) {
    SCOPED_TRACE(kind);
    setDecoy(true, std::string(kind));
    http::Response get = call("GET", "/");
    http::Response head = call("HEAD", "/");
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers.all(), get.headers.all());
    EXPECT_FALSE(get.body.empty());
    EXPECT_EQ(head.body, "");
    // A missing path under HEAD gives 404 rather than 405, so HEAD is routed like GET and not like
    // the other methods.
    EXPECT_EQ(call("HEAD", "/missing").status, 404);
  }
}

// The apache kind fills host and port from the request: an explicit port is used whatever the TLS
// flag, otherwise TLS gives 443 and plain gives 80.
TEST_F(DecoyTest, ApacheErrorNamesHostAndPort) {
  setDecoy(true, "apache");
  const struct {
    std::string host;
    bool tls;
    std::string page;
  } cases[] = {
      {"vpn.example:8443", true, apache404("vpn.example", "8443")},
      {"vpn.example:8443", false, apache404("vpn.example", "8443")},
      {"vpn.example", true, apache404("vpn.example", "443")},
      {"vpn.example", false, apache404("vpn.example", "80")},
      {"[2001:db8::1]:8443", true, apache404("2001:db8::1", "8443")},
      {"", false, apache404("", "80")},
      {"<b>&\"'x:9\"", true, apache404("&lt;b&gt;&amp;&#34;&#39;x", "9&#34;")},
  };
  // Brackets around an IPv6 host are removed, an empty Host keeps an empty name with the default
  // port, and in the last case the port is everything after the colon, 9", with both parts
  // HTML-escaped before they enter the page.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    http::Response resp = call("GET", "/nope", {{"Host", c.host}}, "", c.tls);
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, c.page);
  }
  // DELETE on / gets 405 and the page names DELETE, so the method text comes from the request
  // rather than being fixed to POST.
  http::Response del = call("DELETE", "/", {{"Host", "vpn.example"}});
  EXPECT_EQ(del.status, 405);
  EXPECT_NE(del.body.find("<p>The requested method DELETE is not allowed for this URL.</p>"), std::string::npos)
      << del.body;
}

// The request text placed into a page is escaped; a method cannot carry
// markup on the wire, but the builder does not rely on that.
TEST(DecoyPages, RequestTextIsEscaped) {
  // A method no client could send is set directly on the request to show apacheError escapes it;
  // all of < > & " ' are replaced, the two quotes by numeric entities.
  http::Request req;
  req.method = "<script>&\"'";
  req.headers.set("Host", "h");
  EXPECT_NE(api::apacheError(405, req).find("method &lt;script&gt;&amp;&#34;&#39; is not"), std::string::npos);
  EXPECT_EQ(api::htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
}

// The store refuses unknown names; the table still falls back to nginx.
TEST(DecoyPages, UnknownKindIsNginx) {
  // Any kind the table does not know, the empty string included, falls back to nginx, visible as
  // its Server value.
  EXPECT_EQ(api::decoyPageFor("gopher").server, "nginx/1.24.0 (Ubuntu)");
  EXPECT_EQ(api::decoyPageFor("").server, "nginx/1.24.0 (Ubuntu)");
}

// The soon page is the embedded template with the {{host}} marker replaced by the Host without its
// port, HTML-escaped; the test rebuilds the expected body the same way.
TEST_F(DecoyTest, SoonShowsTheHostEscaped) {
  setDecoy(true, "soon");
  const std::string marker = "{{host}}";
  const std::string stock(*api::embeddedFile("decoy/soon-index.html"));
  // Pinning the template size catches edits to the embedded file, which the replace-based
  // expectation below would otherwise absorb.
  EXPECT_EQ(stock.size(), 673u);
  EXPECT_NE(stock.find(marker), std::string::npos);
  const struct {
    std::string host;
    std::string shown;
  } cases[] = {
      {"vpn.example.com:8443", "vpn.example.com"},
      {"<img src=x>", "&lt;img src=x&gt;"},
      {"a&b", "a&amp;b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    http::Response resp = call("GET", "/", {{"Host", c.host}});
    EXPECT_EQ(resp.status, 200);
    std::string want = stock;
    want.replace(want.find(marker), marker.size(), c.shown);
    EXPECT_EQ(resp.body, want);
    EXPECT_NE(resp.body.find("<title>Coming soon</title>"), std::string::npos);
  }
  // The private template is pinned by size as well, for the same reason as the soon template.
  EXPECT_EQ(api::embeddedFile("decoy/private-index.html")->size(), 594u);
}

// The API keeps working behind the decoy; switching it takes effect with
// the next request.
TEST_F(DecoyTest, ApiKeepsWorkingAndSwitchingIsImmediate) {
  // With the decoy on, /api/v1 paths, known or unknown, still answer with JSON, the API's
  // Content-Security-Policy and no Server header, and login plus an authenticated call below still
  // succeed.
  setDecoy(true, "nginx");
  for (auto [method, target] : {std::pair{"GET", "/api/v1/auth/options"}, std::pair{"GET", "/api/v1/nope"},
                                std::pair{"GET", "/api/v1/auth/me"}}) {
    SCOPED_TRACE(target);
    http::Response resp = call(method, target);
    EXPECT_EQ(resp.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(resp.headers.has("Server"));
    EXPECT_EQ(resp.headers.get("Content-Security-Policy"), api::kContentSecurityPolicy);
  }
  EXPECT_EQ(login("admin", kAdminPassword).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", kRWBearer).status, 200);

  EXPECT_EQ(call("GET", "/").headers.get("Server"), "nginx/1.24.0 (Ubuntu)");
  // Switching off makes / serve the application shell, told apart by its UTF-8 HTML content type
  // and the missing Server header; switching on again with blank shows the very next request uses
  // the new kind.
  setDecoy(false, "nginx");
  http::Response shell = call("GET", "/");
  EXPECT_FALSE(shell.headers.has("Server"));
  EXPECT_EQ(shell.headers.get("Content-Type"), "text/html; charset=utf-8");
  setDecoy(true, "blank");
  EXPECT_EQ(call("GET", "/").body, "");
}

// hostPort splits the Host header: brackets are removed only when a port follows, a trailing colon
// with nothing after it gives the default port, and that default is 443 with TLS and 80 without.
TEST(DecoyPages, HostPort) {
  const struct {
    std::string header;
    bool tls;
    std::string host;
    std::string port;
  } cases[] = {
      {"example.com", false, "example.com", "80"},
      {"example.com", true, "example.com", "443"},
      {"example.com:8080", true, "example.com", "8080"},
      {"192.0.2.1:8443", false, "192.0.2.1", "8443"},
      {"[::1]:8443", false, "::1", "8443"},
      {"[::1]", true, "[::1]", "443"},
      {"example.com:", false, "example.com", "80"},
      {"", true, "", "443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    http::Request req;
    req.tls = c.tls;
    req.headers.set("Host", c.header);
    EXPECT_EQ(api::hostPort(req), std::pair(c.host, c.port));
  }
}

}  // namespace
}  // namespace tq
