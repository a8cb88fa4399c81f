/*
 * Compiles route patterns into segment lists at registration and picks the best matching route for
 * each request. add() checks a pattern's syntax and rejects a second route with the same method,
 * shape and literal texts by aborting. match() splits and decodes the raw path once, then scores
 * every compatible route with a rank vector compared lexicographically and keeps the highest.
 * operator() extracts the raw path from the request and turns no match into a 404.
 */
#include "web/router.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "util/strings.h"

namespace tq::http {

namespace {

// Registration errors abort the process, so a bad route table never starts serving.
[[noreturn]] void badRoute(std::string_view method, std::string_view pattern, const char* why) {
  std::fprintf(stderr, "router: %.*s %.*s: %s\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(pattern.size()), pattern.data(), why);
  std::abort();
}

// The path's segments after the leading "/", still encoded; nullopt for a
// path that does not start with "/" (such as the OPTIONS target "*").
std::optional<std::vector<std::string_view>> rawSegments(std::string_view rawPath) {
  // Splitting keeps empty pieces, so "/a//b" gives three segments, the middle one empty.
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  return split(rawPath.substr(1), '/');
}

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (method.empty()) badRoute(method, pattern, "empty method");
  if (pattern.empty() || pattern.front() != '/') badRoute(method, pattern, "pattern must start with /");
  if (!handler) badRoute(method, pattern, "no handler");
  Route route;
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  // "/" leaves an empty body and becomes a subtree with no segments; "/api/" becomes a subtree
  // with the single segment "api".
  std::string_view body = pattern.substr(1);
  if (body.empty() || body.back() == '/') {
    route.subtree = true;
    if (!body.empty()) body.remove_suffix(1);
  }
  // Holds the wildcard names seen so far, so that "/a/{id}/{id}" is rejected.
  std::set<std::string, std::less<>> names;
  if (!body.empty()) {
    for (std::string_view seg : split(body, '/')) {
      if (seg.empty()) badRoute(method, pattern, "empty segment");
      Segment s;
      if (seg.front() == '{') {
        if (seg.size() < 3 || seg.back() != '}') badRoute(method, pattern, "malformed wildcard");
        s.wildcard = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
        if (!names.insert(s.text).second) badRoute(method, pattern, "repeated wildcard name");
      } else {
        if (seg.find_first_of("{}") != std::string_view::npos) {
          badRoute(method, pattern, "a wildcard must be a whole segment");
        }
        s.text = std::string(seg);
      }
      route.segments.push_back(std::move(s));
    }
  }
  // Wildcard names do not count toward a duplicate: "/p/{id}" and "/p/{name}" under the same
  // method are the same route.
  for (const Route& r : routes_) {
    if (r.method != route.method || r.subtree != route.subtree ||
        r.segments.size() != route.segments.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < r.segments.size() && same; ++i) {
      const Segment& a = r.segments[i];
      const Segment& b = route.segments[i];
      // Two literal segments are the same only when their texts are equal, and a wildcard never
      // matches a literal.
      same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    if (same) badRoute(method, pattern, "registered twice");
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::fallback(std::string_view prefix, Handler handler) {
  // Requiring a trailing "/" means that add() always registers a fallback as a subtree.
  if (prefix.empty() || prefix.back() != '/') badRoute("*", prefix, "a fallback prefix must end in /");
  add("*", prefix, std::move(handler));
}

const Handler* Router::match(std::string_view method, std::string_view rawPath,
                             std::map<std::string, std::string>& params) const {
  auto raw = rawSegments(rawPath);
  // A target such as "*" matches no route at all, not even "/".
  if (!raw) return nullptr;
  // Decoded once; a segment with a bad escape stays nullopt and matches
  // neither literals nor wildcards.
  std::vector<std::optional<std::string>> segs;
  segs.reserve(raw->size());
  for (std::string_view s : *raw) segs.push_back(percentDecode(s, false));

  const Route* best = nullptr;
  std::vector<int> bestRank;
  std::vector<int> rank;
  for (const Route& r : routes_) {
    int methodRank;
    if (r.method == method) {
      methodRank = 2;
    } else if (r.method == "GET" && method == "HEAD") {
      methodRank = 1;
    } else if (r.method == "*") {
      methodRank = 0;
    } else {
      continue;
    }
    // A subtree needs at least one segment (possibly empty) beyond its own:
    // "/api/" matches "/api/" and "/api/x" but not "/api".
    if (r.subtree ? segs.size() <= r.segments.size() : segs.size() != r.segments.size()) continue;
    bool ok = true;
    // Rank is [exact 1 / subtree 0, segment count, then 1 per literal and 0 per wildcard, then
    // method rank]; for "/api/v1/peers/7", "GET /api/v1/peers/{id}" scores [1,4,1,1,1,0,2] and
    // beats the subtree "GET /api/" at [0,1,1,2].
    rank.assign({r.subtree ? 0 : 1, static_cast<int>(r.segments.size())});
    for (std::size_t i = 0; i < r.segments.size() && ok; ++i) {
      const Segment& p = r.segments[i];
      if (!segs[i]) {
        ok = false;
      } else if (p.wildcard) {
        // An empty segment, as in "/peers//x", cannot fill a wildcard.
        ok = !segs[i]->empty();
      } else {
        ok = *segs[i] == p.text;
      }
      rank.push_back(p.wildcard ? 0 : 1);
    }
    if (!ok) continue;
    rank.push_back(methodRank);
    // The comparison is strict, so a later route with an equal rank does not replace the current
    // best.
    if (!best || rank > bestRank) {
      best = &r;
      bestRank = rank;
    }
  }
  if (!best) return nullptr;
  // params is cleared only on a match; when nothing matches it is left as the caller passed it.
  params.clear();
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    // Only the route's own segments fill params; the extra path segments under a subtree are not
    // recorded.
    if (best->segments[i].wildcard) params[best->segments[i].text] = *segs[i];
  }
  return &best->handler;
}

void Router::operator()(Request& req, Response& resp) const {
  std::string_view raw = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
  // Only the part before "?" is routed; "/a?b=/c" routes as "/a".
  raw = raw.substr(0, raw.find('?'));
  // An absolute-form target ("http://host/x") is rare; its decoded path
  // is close enough.
  if (raw.empty() || raw.front() != '/') raw = req.path;
  const Handler* h = match(req.method, raw, req.params);
  if (!h) {
    resp.status = 404;
    resp.headers.set("Content-Type", "text/plain; charset=utf-8");
    resp.body = "404 page not found\n";
    return;
  }
  (*h)(req, resp);
}

}  // namespace tq::http
