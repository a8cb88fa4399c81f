// Internal to src/web: the server-side TLS context.
//
// TLS 1.2 and newer only; ALPN offers only "http/1.1" (this server speaks
// no HTTP/2, and a client must never be told otherwise). The certificate is
// not loaded once: OpenSSL's certificate callback asks the
// CertificateSource on every handshake, so a renewed certificate is used
// from the next connection on. Parsed certificates are cached by their PEM
// text, so an unchanged certificate is not parsed again.
#pragma once

#include <memory>

#include "web/asio.h"
#include "web/server.h"

namespace tq::web {

class TLSContext {
 public:
  virtual ~TLSContext() = default;
  virtual ssl::context& context() = 0;
};

// errorLog gets one line per certificate failure (the handshake then fails).
Result<std::unique_ptr<TLSContext>> makeTLSContext(CertificateSource source,
                                                   std::function<void(const std::string&)> errorLog);

}  // namespace tq::web
