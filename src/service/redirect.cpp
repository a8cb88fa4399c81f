#include "service/redirect.h"

#include <string>

#include "web/listen_addr.h"

namespace tq {

namespace {

// The port of the listen address; "" when it names none.
std::string portOf(std::string_view addr) {
  Result<http::ListenAddress> parsed = http::parseListenAddress(addr);
  return parsed ? std::to_string(parsed->port) : std::string();
}

// The Host header without its port: "h:80" -> "h", "[::1]:80" -> "::1",
// "[::1]" -> "::1"; a header that is not host:port (a bare IPv6 address,
// no port) is kept whole.
std::string hostOf(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos &&
        (close + 1 == host.size() || host[close + 1] == ':')) {
      return std::string(host.substr(1, close - 1));
    }
    return std::string(host);
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

}  // namespace

http::Handler redirectToHTTPS(std::string_view listenAddr) {
  return [port = portOf(listenAddr)](http::Request& req, http::Response& resp) {
    std::string host = hostOf(req.headers.get("Host"));
    // An IPv6 literal needs its brackets in a URL, with or without a port.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (!port.empty() && port != "443") host += ":" + port;
    // The target as sent keeps the path's own escapes; a target in
    // absolute form ("http://h/p") gives its path and query instead.
    std::string target = req.target;
    if (!target.starts_with('/')) target = (req.path.empty() ? "/" : req.path) + (req.query.empty() ? "" : "?" + req.query);
    resp.status = 301;
    resp.headers.set("Location", "https://" + host + target);
  };
}

}  // namespace tq
