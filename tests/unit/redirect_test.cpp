/*
 * Checks the handler that redirectToHTTPS builds from a listen address: each request gets a 301
 * whose Location is the HTTPS form of the same host, path and query. The port comes from the
 * listen address, never from the Host header. A port of 443, or no port at all, is left out, and
 * bracketed IPv6 hosts keep their brackets. The second test fills path and query separately, as a
 * parser would for an absolute-form request line, and checks that the handler builds from those
 * rather than from the raw target.
 */
#include "service/redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tq {
namespace {

TEST(RedirectToHTTPS, LocationKeepsHostPathAndQuery) {
  struct Case {
    const char* name;
    const char* listen;  // web.listen of the HTTPS listener
    const char* host;    // the request's Host header
    const char* target;
    std::string_view want;
  };
  // Example: listen ":8443" with Host "h:80" drops 80 and writes 8443. Listen "::1" has no
  // bracketed port, so no port is written; neither is one for an empty listen address.
  const Case cases[] = {
      {"host without port", ":8443", "h", "/a?b=1", "https://h:8443/a?b=1"},
      {"the plain listener's port is dropped", ":8443", "h:80", "/a?b=1", "https://h:8443/a?b=1"},
      {"443 is not written", ":443", "h:80", "/a?b=1", "https://h/a?b=1"},
      {"443 with an address", "0.0.0.0:443", "vpn.example.com", "/", "https://vpn.example.com/"},
      {"listen on an address", "192.0.2.1:8443", "vpn.example.com:8080", "/", "https://vpn.example.com:8443/"},
      {"listen on all IPv6 addresses", "[::]:8443", "h", "/a?b=1", "https://h:8443/a?b=1"},
      {"IPv6 host with port", ":8443", "[::1]:80", "/a?b=1", "https://[::1]:8443/a?b=1"},
      {"IPv6 host without port", ":8443", "[::1]", "/a?b=1", "https://[::1]:8443/a?b=1"},
      {"IPv6 host, IPv6 listener", "[::]:8443", "[2001:db8::1]:80", "/x", "https://[2001:db8::1]:8443/x"},
      {"IPv6 host keeps its brackets without a port", ":443", "[::1]:80", "/a", "https://[::1]/a"},
      {"no port known", "", "h:80", "/a", "https://h/a"},
      {"a bare IPv6 listen address has no port", "::1", "h", "/a", "https://h/a"},
      {"escapes stay as sent", ":8443", "h", "/a%20b/%2F?q=%26x", "https://h:8443/a%20b/%2F?q=%26x"},
      {"deep path", ":8443", "h", "/.well-known/x/y", "https://h:8443/.well-known/x/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = "GET";
    req.target = c.target;
    req.headers.set("Host", c.host);
    http::Response resp;
    // redirectToHTTPS returns a handler, which is called at once with the request and the response
    // to fill.
    redirectToHTTPS(c.listen)(req, resp);
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(resp.headers.get("Location"), c.want);
  }
}

// A request line in absolute form carries scheme and host itself; only its
// path and query go to the new location.
TEST(RedirectToHTTPS, AbsoluteFormTargetGivesItsPathAndQuery) {
  struct Case {
    const char* name;
    const char* target;
    const char* path;
    const char* query;
    std::string_view want;
  };
  const Case cases[] = {
      {"path and query", "http://h/p/q?x=1", "/p/q", "x=1", "https://h:8443/p/q?x=1"},
      {"path only", "http://h/p", "/p", "", "https://h:8443/p"},
      {"no path", "http://h", "", "", "https://h:8443/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = "GET";
    req.target = c.target;
    // Path and query are set here by hand, because only the raw target differs from the
    // origin-form cases. An empty path becomes "/" in the Location.
    req.path = c.path;
    req.query = c.query;
    req.headers.set("Host", "h");
    http::Response resp;
    redirectToHTTPS(":8443")(req, resp);
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(resp.headers.get("Location"), c.want);
  }
}

}  // namespace
}  // namespace tq
