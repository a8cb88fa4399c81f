// The certificates of the HTTPS listener, decided once at start-up from
// `web.tls` of the configuration.
//
// Modes:
//  - "selfsigned": an ECDSA P-256 certificate made on first start in
//    <data folder>/tls ("selfsigned.crt", "selfsigned.key", both 0600, the
//    folder 0700) and reused at every later start until the files are
//    removed; it is never renewed.
//  - "files": the administrator's PEM chain and key (`certFile`,
//    `keyFile`), re-read when the certificate file's modification time
//    changes, so a renewed certificate is served without a restart.
//  - "off": plain HTTP (TLS terminated by a reverse proxy).
//  - "acme": not available in this version; setupTLS refuses it.
//
// This file owns only the certificate material. The TLS context itself
// (protocol versions, ALPN, the handshake callback) lives in
// tls_context.h, which asks `webTLS::Config` for the PEM texts on every
// handshake.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/types.h>

#include "config/config.h"
#include "util/error.h"
#include "web/server.h"

namespace tq {

// What setupTLS needs from the configuration: `web.tls` and the server's
// `endpoint` (tlsSettings copies them out of a Config).
struct TLSSettings {
  std::string mode;      // web.tls.mode
  std::string domain;    // web.tls.domain
  std::string certFile;  // web.tls.certFile
  std::string keyFile;   // web.tls.keyFile
  std::string endpoint;  // server.endpoint
};

// A certificate chain with the private key that belongs to it (checked on
// load). Immutable once made; shared between handshakes and callers.
struct CertKeyPair {
  TLSCertificate pem;            // exactly as read from the files
  std::shared_ptr<const X509> leaf;  // the first certificate of the chain, parsed
};
using CertPtr = std::shared_ptr<const CertKeyPair>;

// The chain in certFile and the key in keyFile, as a pair. Errors name the
// file: a read failure ("<path>: No such file or directory"), no
// certificate or key in it, or a key that does not match the certificate.
Result<CertPtr> loadCertKeyPair(const std::string& certFile, const std::string& keyFile);

// Mode "files": follows the certificate file while the service runs. Only
// the certificate file's modification time is watched; replacing the key
// file alone is not noticed (renewals replace both, certificate last).
// Thread-safe.
class certReloader {
 public:
  certReloader(std::string certFile, std::string keyFile);

  // The pair to present: the loaded one while the certificate file's
  // modification time is unchanged (one stat, no read), otherwise both
  // files read again. A failed reload returns its error and keeps the old
  // state, so the next call tries again; until the files form a valid pair
  // again every handshake fails with that error.
  Result<CertPtr> get();

  // The parsed leaf of get(), or nullptr when get fails.
  std::shared_ptr<const X509> leaf();

 private:
  const std::string certFile;
  const std::string keyFile;
  std::mutex mu;  // serialises get: one reload at a time
  CertPtr cert;   // guarded by mu; nullptr until the first successful load
  timespec mtime{};  // guarded by mu; certFile's modification time when cert was loaded
};

// Mode "selfsigned": the pair "selfsigned.crt"/"selfsigned.key" in folder
// when the two load as a pair (whatever their names or dates); otherwise a
// new one, written over whatever was there. The new certificate is named
// for settings.endpoint (the host name when empty) and settings.domain.
// Fails when the folder or the files cannot be written; nothing partial is
// returned.
Result<CertPtr> loadOrCreateSelfSigned(const std::string& folder, const TLSSettings& settings);

// The TLS state of the web listener; one per service, read-only after
// setupTLS, safe to use from any thread.
struct webTLS {
  // What the HTTPS listener presents (WebServerOptions::tls); absent in mode
  // "off", where the listener speaks plain HTTP.
  std::optional<CertificateSource> Config;
  // The certificate in use, parsed, or nullptr when none can be loaded at
  // the moment; empty in mode "off".
  std::function<std::shared_ptr<const X509>()> leaf;
};

// The TLS state for the settings; dataFolder is the folder of config.json.
// Errors: mode "files" whose pair cannot be loaded, mode "selfsigned" whose
// files cannot be written, mode "acme" (not available yet), and any other
// mode ("unknown tls mode %q"). An error means the service must not start.
Result<webTLS> setupTLS(const TLSSettings& settings, const std::string& dataFolder);

// The TLS settings of a configuration.
TLSSettings tlsSettings(const Config& cfg);

// The SHA-256 of the DER certificate in use as 32 upper-case hexadecimal
// pairs joined by ":" (95 characters), so that a client can pin it; empty
// when tls is nullptr, has no leaf function, or none can be loaded now.
std::string Fingerprint(const webTLS* tls);

}  // namespace tq
