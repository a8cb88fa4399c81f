// The request and response that handlers see.
//
// Handlers never see sockets, Beast or Asio: the server (server.h) reads a
// whole request (headers and a body capped at kMaxBody), hands a Request
// and an empty Response to the handler on a worker thread, and writes the
// Response back. A handler is a plain function, testable without a network.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::http {

// Bodies above this are cut; the request says so (bodyTruncated).
inline constexpr std::size_t kMaxBody = 1 << 20;

// Header names compare ignoring ASCII case; order and repeats are kept.
class Headers {
 public:
  // The first value of the header, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the header with one value.
  void set(std::string_view name, std::string value);
  // Adds a value, keeping earlier ones (Set-Cookie).
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // upper case as sent: "GET", "POST", ...
  std::string target;  // as sent: "/api/v1/peers?limit=5"
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw text after "?", without it
  Headers headers;
  std::string body;
  bool bodyTruncated = false;  // the client sent more than kMaxBody bytes
  bool tls = false;            // arrived over HTTPS
  std::string remoteAddr;      // the TCP peer's address, without port
  std::map<std::string, std::string> params;  // path wildcards: {id} -> value
  std::any principal;  // set by the guard for the handler behind it

  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string queryValue(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Instead of body: serve this file (length, Last-Modified, conditional
  // and range requests handled by the server); 404 when it is missing.
  std::optional<std::string> file;
};

using Handler = std::function<void(Request&, Response&)>;

// "%XX" decoding; "+" stays "+" (paths) unless plusAsSpace (query values).
// Returns nothing for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

}  // namespace tq::http
