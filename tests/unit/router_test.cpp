/*
 * Checks the HTTP Router's choice among registered method and path patterns, using handlers that
 * write their own name into the response body so each case can say which route ran. Patterns are
 * slash-separated segments, each literal or a brace wildcard that captures into req.params;
 * fallback registers a path prefix that takes requests no route fits. The tables cover literal
 * over wildcard precedence, HEAD served by GET, percent-decoding, query strings, fallback by
 * longest prefix, independence from registration order, the 404 with no fallback, and process
 * death on malformed or duplicate patterns.
 */
#include "web/router.h"

#include <gtest/gtest.h>

namespace tq::http {
namespace {

// Each route's handler writes its name into the body, so a table can say
// which route won.
Handler named(std::string name) {
  // The name is captured by value, so the handler keeps it after named returns.
  return [name](Request&, Response& resp) { resp.body = name; };
}

Router apiTable() {
  Router r;
  r.add("POST", "/api/v1/auth/login", named("login"));
  r.add("GET", "/api/v1/status", named("status"));
  r.add("GET", "/api/v1/peers", named("listPeers"));
  r.add("POST", "/api/v1/peers", named("createPeer"));
  r.add("GET", "/api/v1/peers/{id}", named("getPeer"));
  r.add("PATCH", "/api/v1/peers/{id}", named("patchPeer"));
  r.add("DELETE", "/api/v1/peers/{id}", named("deletePeer"));
  r.add("POST", "/api/v1/peers/{id}/enable", named("enable"));
  r.add("GET", "/api/v1/peers/{id}/stats", named("peerStats"));
  r.add("GET", "/api/v1/peers/special", named("special"));
  r.add("GET", "/api/v1/setup/{token}", named("setupInfo"));
  r.add("GET", "/setup/{token}", named("setupPage"));
  r.add("GET", "/setup/{token}/{file}", named("setupAsset"));
  r.add("HEAD", "/api/v1/logs", named("logsHead"));
  r.add("GET", "/api/v1/logs", named("logsGet"));
  // Two overlapping fallbacks: "/api/" takes unmatched API paths under any method, "/" takes
  // everything else, and the longer prefix wins where both apply.
  r.fallback("/api/", named("apiFallback"));
  r.fallback("/", named("frontDoor"));
  return r;
}

struct Case {
  const char* name;
  const char* method;
  const char* target;
  const char* want;  // handler name
  // The captures the route must leave behind; an empty map means no params at all.
  std::map<std::string, std::string> params;
};

TEST(Router, PicksTheMostSpecificRoute) {
  // Percent escapes are decoded after the path is split on slashes, so %2F stays inside one
  // segment, and a path with a bad escape matches no route and reaches only the subtrees. HEAD
  // falls back to a GET route but to no other method, and an explicit HEAD route wins over GET.
  const Case cases[] = {
      {"exact literal", "GET", "/api/v1/status", "status", {}},
      {"method decides", "POST", "/api/v1/peers", "createPeer", {}},
      {"wildcard", "GET", "/api/v1/peers/abc", "getPeer", {{"id", "abc"}}},
      {"wildcard with query", "PATCH", "/api/v1/peers/abc?x=1", "patchPeer", {{"id", "abc"}}},
      {"literal beats wildcard", "GET", "/api/v1/peers/special", "special", {}},
      {"wildcard when literal lacks the method", "DELETE", "/api/v1/peers/special", "deletePeer", {{"id", "special"}}},
      {"deeper route", "POST", "/api/v1/peers/p1/enable", "enable", {{"id", "p1"}}},
      {"GET serves HEAD", "HEAD", "/api/v1/status", "status", {}},
      {"explicit HEAD beats GET", "HEAD", "/api/v1/logs", "logsHead", {}},
      {"GET still GET", "GET", "/api/v1/logs", "logsGet", {}},
      {"escaped slash stays in the segment", "GET", "/api/v1/peers/a%2Fb", "getPeer", {{"id", "a/b"}}},
      {"escaped literal", "GET", "/api/v1/st%61tus", "status", {}},
      {"two wildcards", "GET", "/setup/tok/app.js", "setupAsset", {{"token", "tok"}, {"file", "app.js"}}},
      // Everything else falls to the two subtrees, never to a 405.
      {"known path, unknown method", "DELETE", "/api/v1/status", "apiFallback", {}},
      {"PUT on a collection", "PUT", "/api/v1/peers", "apiFallback", {}},
      {"unknown API path", "GET", "/api/v2/anything", "apiFallback", {}},
      {"the API root itself", "GET", "/api/", "apiFallback", {}},
      {"api without slash is the front door", "GET", "/api", "frontDoor", {}},
      {"empty wildcard segment", "GET", "/api/v1/peers/", "apiFallback", {}},
      {"trailing slash on exact", "GET", "/api/v1/status/", "apiFallback", {}},
      {"too deep", "GET", "/api/v1/peers/a/b/c", "apiFallback", {}},
      {"HEAD not served by POST", "HEAD", "/api/v1/auth/login", "apiFallback", {}},
      {"front door", "GET", "/", "frontDoor", {}},
      {"front door subpage", "POST", "/assets/app.css", "frontDoor", {}},
      {"setup page", "GET", "/setup/abc", "setupPage", {{"token", "abc"}}},
      {"malformed escape reaches only subtrees", "GET", "/api/v1/peers/%zz", "apiFallback", {}},
  };
  Router r = apiTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.target = c.target;
    // A leftover entry that no expected map contains, so the check below also proves the router
    // replaces params rather than adding to them.
    req.params["stale"] = "x";
    Response resp;
    r(req, resp);
    EXPECT_EQ(resp.body, c.want);
    EXPECT_EQ(req.params, c.params);
  }
}

TEST(Router, SpecificityDoesNotDependOnRegistrationOrder) {
  // The same routes registered the other way round must give the same winners.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "forward");
    Router r;
    std::vector<std::pair<const char*, const char*>> routes = {
        {"/a/{x}/c", "wild-first"}, {"/a/b/{y}", "literal-first"}, {"/a/{x}/{y}", "all-wild"}};
    if (reversed) std::reverse(routes.begin(), routes.end());
    for (auto& [p, n] : routes) r.add("GET", p, named(n));
    // Registered shorter first, so the longer "/a/b/" winning shows that prefix length, not order,
    // decides.
    r.fallback("/a/", named("short-subtree"));
    r.fallback("/a/b/", named("long-subtree"));
    // "/a/z/c" can't match the literal b, so the literal c of wild-first beats all-wild;
    // four-segment paths match no route and fall to the longest prefix that contains them.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c", "literal-first"},  // the first differing segment decides
        {"/a/z/c", "wild-first"},
        {"/a/z/z", "all-wild"},
        {"/a/b/c/d", "long-subtree"},
        {"/a/z/c/d", "short-subtree"},
    };
    for (auto& [path, want] : cases) {
      SCOPED_TRACE(path);
      Request req;
      req.method = "GET";
      req.target = path;
      Response resp;
      r(req, resp);
      EXPECT_EQ(resp.body, want);
    }
  }
}

TEST(Router, NothingMatchesGives404) {
  Router r;
  r.add("GET", "/only", named("only"));
  Request req;
  req.method = "POST";
  req.target = "/only";
  Response resp;
  r(req, resp);
  // Without a fallback, a path known only under another method gives 404, not 405.
  EXPECT_EQ(resp.status, 404);
}

TEST(RouterDeathTest, RejectsBrokenTables) {
  // Each entry breaks one pattern rule: missing leading slash, empty segment, empty or unclosed
  // braces, braces inside a segment, a repeated wildcard name, and an empty method; the death
  // message must mention the router.
  const std::pair<const char*, const char*> bad[] = {
      {"GET", "no-slash"}, {"GET", "/a//b"}, {"GET", "/a/{}"}, {"GET", "/a/{x"}, {"GET", "/a/x{y}"},
      {"GET", "/{x}/{x}"}, {"", "/a"},
  };
  for (auto& [method, pattern] : bad) {
    SCOPED_TRACE(pattern);
    EXPECT_DEATH(
        {
          Router r;
          r.add(method, pattern, named("x"));
        },
        "router");
  }
  // Two wildcard patterns of the same shape count as the same route even though their wildcard
  // names differ.
  EXPECT_DEATH(
      {
        Router r;
        r.add("GET", "/a/{x}", named("x"));
        r.add("GET", "/a/{y}", named("y"));
      },
      "registered twice");
}

}  // namespace
}  // namespace tq::http
