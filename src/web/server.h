// The HTTP/1.1 server (Boost.Beast on Asio), plain or over TLS.
//
// Connections are served asynchronously on a small I/O thread pool, so an
// idle or slow client holds no thread; only a complete request is handed
// to the handler, on a bounded pool of worker threads. Every phase has a
// deadline: request headers, the whole request, writing the response, and
// idle keep-alive. Bodies are capped at http::kMaxBody.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"
#include "web/http.h"

namespace tq {

// What a TLS listener presents; the callback is asked for the certificate
// on every handshake, so a changed certificate file is picked up without a
// restart. Returns PEM texts.
struct TLSCertificate {
  std::string certChainPEM;
  std::string privateKeyPEM;
};
using CertificateSource = std::function<Result<TLSCertificate>(const std::string& serverName)>;

struct WebServerOptions {
  std::string listen;  // "host:port", "[v6]:port" or ":port" (all addresses)
  http::Handler handler;
  std::optional<CertificateSource> tls;  // absent: plain HTTP
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds readTimeout{30'000};  // 0: none
  std::chrono::milliseconds writeTimeout{60'000};  // 0: none
  std::chrono::milliseconds idleTimeout{120'000};  // 0: readHeaderTimeout
  std::size_t workers = 8;    // handler threads
  std::size_t ioThreads = 2;  // socket threads
  // The server's own failures (handshake errors, resets), one line each.
  std::function<void(const std::string&)> errorLog;
};

class WebServer {
 public:
  // Binds and listens; "listen on <addr>: <cause>" on failure.
  static Result<std::unique_ptr<WebServer>> listen(WebServerOptions options);
  ~WebServer();

  // The bound port (useful with port 0 in tests).
  uint16_t port() const;

  // Serves until Shutdown; returns the error that ended serving, or success
  // after Shutdown.
  Status Serve();

  // Stops accepting, lets running requests finish until the deadline,
  // closes idle connections, then closes the rest. Safe from any thread.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq
