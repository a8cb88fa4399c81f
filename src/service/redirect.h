// The plain-HTTP listener's answer when the interface is served over TLS:
// a permanent redirect of every request to the same host and path on the
// HTTPS listener.
#pragma once

#include <string_view>

#include "web/http.h"

namespace tq {

// For the main listener's address (web.listen): answers 301 with Location
// "https://" + the request's host (its Host header without a port) + the
// HTTPS port unless it is 443 or unknown + the request's path and query.
// An IPv6 literal host is written in square brackets.
http::Handler redirectToHTTPS(std::string_view listenAddr);

}  // namespace tq
