// A method-and-path router: a pure function from (method, path) to one
// handler, no I/O.
//
// Patterns:
//  - "/api/v1/peers/{id}" is exact: as many segments as the path, each
//    literal equal to the (percent-decoded) path segment, each "{name}"
//    matching one non-empty segment, read back in Request::params.
//  - A pattern ending in "/" ("/api/", "/", "/files/{id}/") is a subtree:
//    it matches its own segments followed by anything.
// Methods: an exact method name, or "*" for any method (fallback() is
// add("*", prefix, ...)). A GET route also answers HEAD.
//
// When several patterns match, the most specific wins:
//  1. an exact pattern beats a subtree;
//  2. a subtree with more segments beats a shorter one;
//  3. left to right, the first segment where they differ decides: a literal
//     beats a wildcard;
//  4. an explicit method beats GET-serving-HEAD, which beats "*".
// A path known only under other methods is not special: it falls to
// whatever else matches (normally a subtree fallback), never to a 405.
//
// Registering the same method and pattern twice, or a malformed pattern,
// is a programming error and aborts at start-up.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace tq::http {

class Router {
 public:
  void add(std::string_view method, std::string_view pattern, Handler handler);
  // A subtree for every method; prefix must end in "/".
  void fallback(std::string_view prefix, Handler handler);

  // The winning handler for a raw (still percent-encoded) path, with the
  // wildcard values filled into params; nullptr when nothing matches.
  // A path segment with a malformed escape matches no literal and no
  // wildcard, so such a path reaches only subtrees that end before it.
  const Handler* match(std::string_view method, std::string_view rawPath,
                       std::map<std::string, std::string>& params) const;

  // Routes a request: sets req.params and calls the winner; 404 with a
  // plain-text body when nothing matches. Matches on the path part of
  // req.target (so "%2F" inside a segment stays inside it), or on req.path
  // when the target is empty.
  void operator()(Request& req, Response& resp) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool subtree = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace tq::http
