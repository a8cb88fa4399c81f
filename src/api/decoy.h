// The decoy: while it is switched on (decoy.enabled), the web listener
// shows nothing of the interface and answers like a freshly installed web
// server instead, with one of six page kinds (decoy.page). The JSON API
// and live setup links keep working.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "web/http.h"

namespace tq::api {

// One page kind.
struct decoyPage {
  std::string_view server;                       // the Server header; empty: none
  std::string (*index)(std::string_view host);   // the index page; host is raw, unescaped
  int indexCode = 0;                             // the index page's status; 0 means 200
  std::string (*error)(int status, const http::Request& req);  // 404 and 405 pages
};

// The kind stored under name; an unknown name gives nginx.
const decoyPage& decoyPageFor(std::string_view name);

// Writes the whole decoy answer of the kind named: removes the security
// and cache headers set earlier, sets Server and "Content-Type: text/html",
// and answers GET or HEAD of "/" or "/index.html" with the index page, any
// other GET or HEAD with 404 and any other method with 405 (no Allow
// header). A HEAD gets no body.
void serveDecoy(http::Response& resp, const http::Request& req, std::string_view kind);

// "&", "'", "<", ">" and "\"" as HTML entities.
std::string htmlEscape(std::string_view s);

// "404 Not Found" or "405 Not Allowed".
std::string_view decoyStatusText(int status);

// The host of the Host header without its port (the whole header when it
// has none), and the port: the header's, else "443" over TLS, else "80".
// Both unescaped.
std::pair<std::string, std::string> hostPort(const http::Request& req);

// The page builders.
std::string nginxError(int status);
std::string apacheError(int status, const http::Request& req);
std::string soonIndex(std::string_view host);
std::string soonError(int status);

}  // namespace tq::api
