// The front door through the route table: the embedded interface files,
// their content versions and cache rules, the setup page and its files,
// and what a switched-on decoy leaves of them.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/assets.h"
#include "api/decoy.h"
#include "support/app_fixture.h"
#include "util/codec.h"

namespace tq {
namespace {

using namespace ::tq::testing;

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kLiveToken = "LiveLiveLiveLiveLiveLiveLiveLive";
constexpr std::string_view kOldToken = "OldOldOldOldOldOldOldOldOldOldOl";

// The version computed here, not by the code under test.
std::string versionOf(std::string_view name) {
  // Test-side recomputation: the first 5 bytes of the SHA-256 of the embedded bytes, hex-encoded,
  // give the 10-character version the shell and query strings must carry.
  const std::array<uint8_t, 32> d = sha256(*api::embeddedFile(name));
  return hexEncode(std::span<const uint8_t>(d.data(), 5));
}

// Dereferences the embedded-file lookup unchecked, so it is only called with names that exist.
std::string fileOf(std::string_view name) { return std::string(*api::embeddedFile(name)); }

// Two peers with setup links: one live, one expired an hour ago.
class FrontDoorTest : public AppTest {
 protected:
  // The peers are installed through update after the base fixture's setup, so every test starts
  // with both setup links present.
  void SetUp() override {
    AppTest::SetUp();
    update([this](Config& c) {
      // Addresses inside the fixture's tunnel network ("10.x.y.0/24").
      const std::string net = c.server.ipv4.substr(0, c.server.ipv4.rfind('.') + 1);
      Peer live;
      live.id = fakeID(20);
      live.name = "phone";
      live.ipv4 = net + "2";
      // The two times lie a minute before and an hour after now_, so this link is live when the
      // tests run.
      live.setup = SetupLink{std::string(kLiveToken), "1234", Time::fromUnix(now_.unixSeconds() - 60),
                             Time::fromUnix(now_.unixSeconds() + 3600), 0};
      // Copied from the live peer, then given its own id, name, address and a link whose two times
      // both lie in the past.
      Peer old = live;
      old.id = fakeID(21);
      old.name = "laptop";
      old.ipv4 = net + "3";
      old.setup = SetupLink{std::string(kOldToken), "", Time::fromUnix(now_.unixSeconds() - 7200),
                            Time::fromUnix(now_.unixSeconds() - 3600), 0};
      c.peers = {live, old};
      return Status{};
    });
  }

  // The page name defaults to "nginx", the only decoy page these tests use.
  void setDecoy(bool on, std::string page = "nginx") {
    update([&](Config& c) {
      c.decoy.enabled = on;
      c.decoy.page = page;
      return Status{};
    });
  }
};

TEST_F(FrontDoorTest, ShellNamesEachFileByItsContentVersion) {
  http::Response resp = call("GET", "/");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(resp.headers.get("Cache-Control"), "no-cache");
  EXPECT_NE(resp.body.find("Loading…"), std::string::npos);
  EXPECT_NE(resp.body.find("This interface needs JavaScript."), std::string::npos);
  // Each stylesheet and script reference must carry ?v= with the current version, and no bare
  // quoted reference may remain.
  for (std::string_view name : {"app.js", "app.css"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(versionOf(name).size(), 10u);
    EXPECT_NE(resp.body.find(fmt::format("\"/{}?v={}\"", name, versionOf(name))), std::string::npos) << resp.body;
    EXPECT_EQ(resp.body.find(fmt::format("\"/{}\"", name)), std::string::npos) << "an unversioned reference is left";
  }
  // Icons are not versioned: they are revalidated every time.
  EXPECT_NE(resp.body.find("\"/favicon.svg\""), std::string::npos);
}

// Only a double-quoted reference that starts with the given prefix and names a file exactly gets a
// version. Unquoted, single-quoted, other directories, relative names, longer names and references
// that already have a query are all left unchanged.
TEST_F(FrontDoorTest, FingerprintTouchesOnlyQuotedReferencesWithThePrefix) {
  const std::string v = versionOf("setup.js");
  EXPECT_EQ(api::fingerprint(R"(<script src="/setup.js"></script><script src="/setup.js">)", "/"),
            fmt::format(R"(<script src="/setup.js?v={0}"></script><script src="/setup.js?v={0}">)", v));
  for (std::string_view untouched : {"src=/setup.js", "src='/setup.js'", R"(src="/x/setup.js")",
                                     R"(src="setup.js")", R"(src="/setup.jsx")", R"(src="/setup.js?v=1")"}) {
    EXPECT_EQ(api::fingerprint(untouched, "/"), untouched);
  }
  // With prefix "/p/" the reference is still matched by its file name after the prefix.
  EXPECT_EQ(api::fingerprint(R"(href="/p/app.css")", "/p/"), fmt::format(R"(href="/p/app.css?v={}")", versionOf("app.css")));
}

// The immutable year-long cache applies only when the v parameter equals the current version
// exactly, wherever it stands in the query. A missing, wrong, shorter or longer value falls back
// to no-cache, and the body is the same every time.
TEST_F(FrontDoorTest, VersionedFilesAreCachedForAYearOnlyUnderTheirCurrentVersion) {
  const struct {
    std::string_view name;
    std::string_view type;
  } files[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"setup.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
  };
  for (const auto& f : files) {
    const std::string v = versionOf(f.name);
    const struct {
      std::string query;
      std::string_view cache;
    } cases[] = {
        {"?v=" + v, kImmutable},
        {"?x=1&v=" + v, kImmutable},
        {"", "no-cache"},
        {"?v=0000000000", "no-cache"},
        {"?v=" + v.substr(0, 9), "no-cache"},
        {"?v=" + v + "0", "no-cache"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("/{}{}", f.name, c.query));
      http::Response resp = call("GET", fmt::format("/{}{}", f.name, c.query));
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.headers.get("Cache-Control"), c.cache);
      EXPECT_EQ(resp.headers.get("Content-Type"), f.type);
      EXPECT_EQ(resp.body, fileOf(f.name));
      // Embedded files have no time and no entity tag.
      EXPECT_FALSE(resp.headers.has("Last-Modified"));
      EXPECT_FALSE(resp.headers.has("ETag"));
    }
  }
}

// Unlisted targets, including a trailing slash, a doubled slash and a different case, fall through
// to the plain-text 404. The favicon.ico redirect has no type, cache header or body.
TEST_F(FrontDoorTest, OtherPaths) {
  const struct {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view type;   // "" for none
    std::string_view cache;  // "" for none
    std::string body;
  } cases[] = {
      {"GET", "/favicon.svg", 200, "image/svg+xml", "no-cache", fileOf("favicon.svg")},
      {"GET", "/apple-touch-icon.png", 200, "image/png", "no-cache", fileOf("apple-touch-icon.png")},
      {"GET", "/favicon.ico", 301, "", "", ""},
      // Only the listed paths: neither the shell's own name nor the other
      // embedded files (setup page shell, decoy pages) are served here.
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/setup.html", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/decoy/nginx-index.html", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/app.js/", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "//app.js", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"GET", "/APP.JS", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    http::Response resp = call(std::string(c.method), std::string(c.target));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.headers.get("Content-Type"), c.type);
    EXPECT_EQ(resp.headers.get("Cache-Control"), c.cache);
    EXPECT_EQ(resp.body, c.body);
  }
  EXPECT_EQ(call("GET", "/favicon.ico").headers.get("Location"), "/favicon.svg");
  // The icon's first eight bytes must be the standard PNG signature.
  EXPECT_TRUE(fileOf("apple-touch-icon.png").starts_with("\x89PNG\r\n\x1a\n"));
}

TEST_F(FrontDoorTest, RangeRequests) {
  const std::string js = fileOf("app.js");
  const std::string size = std::to_string(js.size());
  // Ranges are inclusive: bytes 0-9 yields 10 bytes, reported against the full size.
  http::Response first = call("GET", "/app.js", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, js.substr(0, 10));
  EXPECT_EQ(first.headers.get("Content-Range"), "bytes 0-9/" + size);
  EXPECT_EQ(first.headers.get("Accept-Ranges"), "bytes");

  // A suffix range "-5" returns the last five bytes.
  http::Response tail = call("GET", "/app.js", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, js.substr(js.size() - 5));

  // A start equal to the size is past the last byte (size - 1), so the answer is 416 with the "*"
  // form of Content-Range.
  http::Response past = call("GET", "/app.js", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers.get("Content-Range"), "bytes */" + size);

  // Several ranges: the whole file, which HTTP allows.
  http::Response several = call("GET", "/app.js", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body, js);
}

TEST_F(FrontDoorTest, SetupPageLoadsEverythingFromBelowTheLinkPath) {
  // The live, the expired and an unknown token all get the page while the decoy is off.
  for (std::string_view token : {kLiveToken, kOldToken, std::string_view("unknown")}) {
    SCOPED_TRACE(token);
    // With the decoy off any token gets the page; the page asks the API.
    http::Response resp = call("GET", fmt::format("/setup/{}", token));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
    const std::string prefix = fmt::format("/setup/{}/", token);
    EXPECT_NE(resp.body.find(fmt::format("href=\"{}app.css?v={}\"", prefix, versionOf("app.css"))), std::string::npos)
        << resp.body;
    EXPECT_NE(resp.body.find(fmt::format("src=\"{}setup.js?v={}\"", prefix, versionOf("setup.js"))), std::string::npos);
    EXPECT_NE(resp.body.find(fmt::format("href=\"{}favicon.svg\"", prefix)), std::string::npos);
    EXPECT_NE(resp.body.find(fmt::format("href=\"{}apple-touch-icon.png\"", prefix)), std::string::npos);
    EXPECT_EQ(resp.body.find("=\"/app.css"), std::string::npos);
    EXPECT_NE(resp.body.find("This page needs JavaScript."), std::string::npos);
  }
}

// The token stays percent-encoded in the page. If the decoded quote appeared, it would end the
// href attribute early.
TEST_F(FrontDoorTest, SetupPageEscapesTheTokenAsOnePathSegment) {
  // %22 is a double quote: it must not close the attribute.
  http::Response resp = call("GET", "/setup/a%22b%20c%2Fd");
  ASSERT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find("href=\"/setup/a%22b%20c%2Fd/app.css?v="), std::string::npos) << resp.body;
  EXPECT_EQ(resp.body.find("a\"b"), std::string::npos);
}

// Setup assets are never cached, not even with a version query; the query value here is arbitrary.
TEST_F(FrontDoorTest, SetupAssetsServeOnlyTheListedFiles) {
  const std::string base = fmt::format("/setup/{}/", kLiveToken);
  const struct {
    std::string_view file;
    std::string_view type;
  } listed[] = {
      {"app.css", "text/css; charset=utf-8"},
      {"setup.js", "text/javascript; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"apple-touch-icon.png", "image/png"},
  };
  for (const auto& f : listed) {
    for (std::string_view query : {"", "?v=0123456789"}) {
      SCOPED_TRACE(fmt::format("{}{}", f.file, query));
      http::Response resp = call("GET", fmt::format("{}{}{}", base, f.file, query));
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
      EXPECT_EQ(resp.headers.get("Content-Type"), f.type);
      EXPECT_EQ(resp.body, fileOf(f.file));
    }
  }
  // The rest goes to the front door: with the decoy off, its plain 404.
  for (std::string_view file : {"app.js", "index.html", "setup.html", "nginx-index.html", "config.json"}) {
    SCOPED_TRACE(file);
    http::Response resp = call("GET", base + std::string(file));
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "404 page not found\n");
  }
}

// With the decoy on only a live link opens the page and its files.
TEST_F(FrontDoorTest, DecoyLetsOnlyLiveLinksThrough) {
  setDecoy(true, "nginx");
  const std::string nginxPage = fileOf("decoy/nginx-index.html");
  const std::string nginx404 = api::nginxError(404);
  const struct {
    std::string target;
    int status;
    bool decoy;
  } cases[] = {
      {fmt::format("/setup/{}", kLiveToken), 200, false},
      {fmt::format("/setup/{}/app.css", kLiveToken), 200, false},
      {fmt::format("/setup/{}/setup.js?v=1", kLiveToken), 200, false},
      {fmt::format("/setup/{}", kOldToken), 404, true},
      {fmt::format("/setup/{}/app.css", kOldToken), 404, true},
      {"/setup/unknown", 404, true},
      {"/setup/unknown/favicon.svg", 404, true},
      {"/setup/", 404, true},
      // A live link does not open the rest of the interface.
      {fmt::format("/setup/{}/app.js", kLiveToken), 404, true},
      {fmt::format("/setup/{}/index.html", kLiveToken), 404, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response resp = call("GET", c.target, {}, "", true);
    EXPECT_EQ(resp.status, c.status);
    // A Server header marks a decoy response. Decoy responses also lack the interface's cache and
    // security headers.
    EXPECT_EQ(resp.headers.has("Server"), c.decoy);
    if (c.decoy) {
      EXPECT_EQ(resp.body, nginx404);
      EXPECT_EQ(resp.headers.get("Content-Type"), "text/html");
      EXPECT_FALSE(resp.headers.has("Cache-Control"));
      EXPECT_FALSE(resp.headers.has("Content-Security-Policy"));
      EXPECT_FALSE(resp.headers.has("Strict-Transport-Security"));
    } else {
      // Responses let through for a live link keep the setup pages' no-store.
      EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
    }
  }
  // The page path is not "/", so an unknown link gets the 404 page, never
  // the welcome page.
  EXPECT_NE(call("GET", "/setup/unknown").body, nginxPage);
}

}  // namespace
}  // namespace tq
