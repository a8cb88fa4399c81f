/*
 * Answers requests with pages that imitate a stock web server. decoyPageFor picks a decoyPage from
 * a fixed table by kind name; an unknown name gets the nginx entry. serveDecoy strips the security
 * headers and sets Server when the kind names one. A GET or HEAD of "/" or "/index.html" gets the
 * index; other GET or HEAD requests get 404, and other methods get 405, each built by the kind's
 * functions. hostPort and htmlEscape supply the escaped host, port and method those pages show.
 */
#include "api/decoy.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "api/assets.h"

namespace tq::api {

namespace {

constexpr std::string_view kNginxServer = "nginx/1.24.0 (Ubuntu)";
constexpr std::string_view kApacheServer = "Apache/2.4.58 (Ubuntu)";
constexpr std::string_view kHostMarker = "{{host}}";

constexpr std::string_view kForbiddenIndex =
    "<!DOCTYPE html>\n<html>\n<head><title>403 Forbidden</title></head>\n<body>\n<h1>Forbidden</h1>\n"
    "<p>You don't have permission to access this resource.</p>\n</body>\n</html>\n";

// The stock and home-made pages live in web/decoy/ with the other
// embedded files.
std::string stockPage(std::string_view name) {
  // A missing page exits the program with status 1 at whichever call first asks for it.
  std::optional<std::string_view> bytes = embeddedFile(name);
  if (!bytes) {
    std::fprintf(stderr, "tarnquill: the embedded decoy page %.*s is missing (broken build)\n",
                 static_cast<int>(name.size()), name.data());
    std::exit(1);
  }
  return std::string(*bytes);
}

// These index builders ignore the host and return the stored page unchanged.
std::string nginxIndex(std::string_view /*host*/) { return stockPage("decoy/nginx-index.html"); }
std::string apacheIndex(std::string_view /*host*/) { return stockPage("decoy/apache-ubuntu-index.html"); }
std::string privateIndex(std::string_view /*host*/) { return stockPage("decoy/private-index.html"); }
std::string forbiddenIndex(std::string_view /*host*/) { return std::string(kForbiddenIndex); }
std::string blankPage(std::string_view /*host*/) { return {}; }

std::string nginxErrorPage(int status, const http::Request& /*req*/) { return nginxError(status); }
std::string plainErrorPage(int status, const http::Request& /*req*/) { return soonError(status); }
std::string blankErrorPage(int /*status*/, const http::Request& /*req*/) { return {}; }

const std::map<std::string_view, decoyPage>& kinds() {
  // Fields in order: the Server header (empty means none is set), the index builder, the index
  // status (0 means 200) and the error builder.
  static const std::map<std::string_view, decoyPage> table = {
      {"nginx", {kNginxServer, nginxIndex, 0, nginxErrorPage}},
      {"apache", {kApacheServer, apacheIndex, 0, apacheError}},
      {"soon", {{}, soonIndex, 0, plainErrorPage}},
      {"blank", {{}, blankPage, 0, blankErrorPage}},
      {"forbidden", {{}, forbiddenIndex, 403, plainErrorPage}},
      {"private", {{}, privateIndex, 0, plainErrorPage}},
  };
  return table;
}

// The headers the security layer (and handlers) may have set already; a
// stock web server sends none of them.
constexpr std::string_view kRemovedHeaders[] = {
    "Content-Security-Policy", "X-Content-Type-Options",    "Referrer-Policy",
    "X-Frame-Options",         "Strict-Transport-Security", "Cache-Control",
};

}  // namespace

const decoyPage& decoyPageFor(std::string_view name) {
  const auto& table = kinds();
  auto it = table.find(name);
  // at cannot throw here because the table always holds "nginx".
  return it != table.end() ? it->second : table.at("nginx");
}

// Escapes five characters, quotes as numeric references: "a<b" becomes "a&lt;b".
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every status other than 405 gets the 404 text.
std::string_view decoyStatusText(int status) { return status == 405 ? "405 Not Allowed" : "404 Not Found"; }

std::pair<std::string, std::string> hostPort(const http::Request& req) {
  const std::string_view header = req.headers.get("Host");
  std::string_view host = header;
  std::string_view port;
  if (header.starts_with('[')) {
    // "[2001:db8::1]:8443": the address without its brackets.
    const std::size_t close = header.find(']');
    // Brackets are stripped only when "]:" follows; "[::1]" without a port stays whole, brackets
    // included, and the port gets its default.
    if (close != std::string_view::npos && close + 1 < header.size() && header[close + 1] == ':') {
      host = header.substr(1, close - 1);
      port = header.substr(close + 2);
    }
  } else if (const std::size_t colon = header.find(':');
             colon != std::string_view::npos && header.find(':', colon + 1) == std::string_view::npos) {
    host = header.substr(0, colon);
    port = header.substr(colon + 1);
  }
  // For example, "example.org" over TLS gives ("example.org", "443"); "host:" has an empty port
  // and also gets the default.
  if (port.empty()) port = req.tls ? "443" : "80";
  return {std::string(host), std::string(port)};
}

std::string nginxError(int status) {
  const std::string_view text = decoyStatusText(status);
  return fmt::format(
      "<html>\r\n<head><title>{0}</title></head>\r\n<body>\r\n<center><h1>{0}</h1></center>\r\n"
      "<hr><center>{1}</center>\r\n</body>\r\n</html>\r\n",
      text, kNginxServer);
}

std::string apacheError(int status, const http::Request& req) {
  const auto [host, port] = hostPort(req);
  const bool notAllowed = status == 405;
  const std::string message =
      notAllowed ? fmt::format("<p>The requested method {} is not allowed for this URL.</p>", htmlEscape(req.method))
                 : std::string("<p>The requested URL was not found on this server.</p>");
  return fmt::format(
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>{}</title>\n</head><body>\n"
      "<h1>{}</h1>\n{}\n<hr>\n<address>{} Server at {} Port {}</address>\n</body></html>\n",
      decoyStatusText(status), notAllowed ? "Method Not Allowed" : "Not Found", message, kApacheServer,
      htmlEscape(host), htmlEscape(port));
}

std::string soonIndex(std::string_view host) {
  std::string page = stockPage("decoy/soon-index.html");
  const std::string escaped = htmlEscape(host);
  for (std::size_t at = page.find(kHostMarker); at != std::string::npos;
       at = page.find(kHostMarker, at + escaped.size())) {
    page.replace(at, kHostMarker.size(), escaped);
  }
  return page;
}

std::string soonError(int status) {
  const std::string_view text = decoyStatusText(status);
  return fmt::format("<!DOCTYPE html>\n<html>\n<head><title>{0}</title></head>\n<body>\n<h1>{0}</h1>\n</body>\n</html>\n",
                     text);
}

void serveDecoy(http::Response& resp, const http::Request& req, std::string_view kind) {
  const decoyPage& page = decoyPageFor(kind);
  // Removes headers that earlier layers may have set, so the response looks like one from a stock
  // server.
  for (std::string_view name : kRemovedHeaders) resp.headers.remove(name);
  if (!page.server.empty()) resp.headers.set("Server", std::string(page.server));
  resp.headers.set("Content-Type", "text/html");

  const bool read = req.method == "GET" || req.method == "HEAD";
  std::string body;
  if (read && (req.path == "/" || req.path == "/index.html")) {
    // The forbidden kind answers its index with 403.
    resp.status = page.indexCode == 0 ? 200 : page.indexCode;
    body = page.index(hostPort(req).first);
  } else if (read) {
    resp.status = 404;
    body = page.error(404, req);
  } else {
    resp.status = 405;
    body = page.error(405, req);
  }
  // HEAD keeps the GET status and headers but sends an empty body.
  if (req.method == "HEAD") body.clear();
  resp.body = std::move(body);
}

}  // namespace tq::api
