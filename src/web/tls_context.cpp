/*
 * Builds the server TLS context and chooses a certificate on each handshake instead of loading one
 * up front. makeTLSContext constructs a ServerTLSContext and runs init, which sets the protocol
 * limits and installs the ALPN and certificate callbacks. In each handshake certCallback passes
 * the SNI name to certificateFor. certificateFor asks the CertificateSource for PEM text, looks it
 * up in a small most-recent-first cache under mu_, and on a miss parses it with parsePEM outside
 * the lock. Cached entries are shared_ptrs, so an entry that another thread evicts stays alive for
 * the handshake still using it.
 */
#include "web/tls_context.h"
#include "web/openssl_error.h"

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tq::web {

namespace {

// One certificate chain and its key, ready for SSL_use_cert_and_key.
struct ParsedCert {
  // The separator keeps differently split pairs apart: cert "AB" with key "C" gives "AB\0C", while
  // cert "A" with key "BC" gives "A\0BC".
  std::string pemKey;  // cert PEM + '\0' + key PEM: the cache key
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;

  ParsedCert() = default;
  ParsedCert(const ParsedCert&) = delete;
  ParsedCert& operator=(const ParsedCert&) = delete;
  // Any pointer may still be null when parsePEM returns early. The OpenSSL free functions accept
  // null, so a half-built ParsedCert is released whole.
  ~ParsedCert() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

Result<std::shared_ptr<const ParsedCert>> parsePEM(const TLSCertificate& pem, std::string cacheKey) {
  auto out = std::make_shared<ParsedCert>();
  out->pemKey = std::move(cacheKey);
  // Empties the thread's error queue, so a failure reported below holds only errors from this
  // parse.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(pem.certChainPEM.data(), static_cast<int>(pem.certChainPEM.size())), BIO_free);
  if (!certBio) return fail(errorf("certificate: {}", opensslError()));
  // The first certificate in the text becomes the leaf and each later one is pushed onto chain in
  // order, so intermediates must follow the leaf.
  out->leaf = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  if (!out->leaf) return fail(errorf("certificate: {}", opensslError()));
  out->chain = sk_X509_new_null();
  if (!out->chain) return fail(errorf("certificate: {}", opensslError()));
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(out->chain, extra);
  }
  ERR_clear_error();  // the loop always ends with "no start line"

  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(pem.privateKeyPEM.data(), static_cast<int>(pem.privateKeyPEM.size())), BIO_free);
  if (!keyBio) return fail(errorf("private key: {}", opensslError()));
  out->key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (!out->key) return fail(errorf("private key: {}", opensslError()));
  // Returns 1 only when the key matches the leaf's public key, so a renewed certificate paired
  // with an old key is refused.
  if (X509_check_private_key(out->leaf, out->key) != 1) {
    return fail(errorf("private key does not match the certificate: {}", opensslError()));
  }
  return std::shared_ptr<const ParsedCert>(std::move(out));
}

// ALPN wire format: one length byte, then that many characters, here the 8 of http/1.1.
constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr std::size_t kCacheSize = 4;

class ServerTLSContext final : public TLSContext {
 public:
  ServerTLSContext(CertificateSource source, std::function<void(const std::string&)> errorLog)
      : ctx_(ssl::context::tls_server), source_(std::move(source)), errorLog_(std::move(errorLog)) {}

  ssl::context& context() override { return ctx_; }

  Status init() {
    ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX* native = ctx_.native_handle();
    // The minimum version is also set on the native handle, so TLS 1.0 and 1.1 are refused by a
    // version floor and not only by option flags.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
      return fail(errorf("tls: set minimum version: {}", opensslError()));
    }
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_alpn_select_cb(native, &ServerTLSContext::selectALPN, nullptr);
    // this becomes the callback argument, so the object must outlive every handshake on ctx_; ctx_
    // is a member, which ties the two lifetimes together.
    SSL_CTX_set_cert_cb(native, &ServerTLSContext::certCallback, this);
    return {};
  }

 private:
  static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kALPN, sizeof kALPN, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      // No common protocol: answer without ALPN rather than failing; the
      // client then speaks HTTP/1.1 or gives up by itself.
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  // Runs on an I/O thread in the middle of a handshake; 0 aborts it.
  static int certCallback(SSL* ssl, void* arg) {
    auto* self = static_cast<ServerTLSContext*>(arg);
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // With no SNI the source is asked with an empty name, and the log line shows (no name).
    std::string serverName = sni ? sni : "";
    auto cert = self->certificateFor(serverName);
    if (!cert) {
      self->log(fmt::format("tls certificate for {}: {}", serverName.empty() ? "(no name)" : serverName,
                            cert.error().message()));
      return 0;
    }
    const ParsedCert& c = **cert;
    if (SSL_use_cert_and_key(ssl, c.leaf, c.key, c.chain, 1) != 1) {
      self->log(fmt::format("tls certificate for {}: {}", serverName, opensslError()));
      return 0;
    }
    return 1;
  }

  // The source is asked on every handshake, and only the parsing is cached. A hit moves to the
  // front, so after lookups A, B, A the order is A, B, and B is evicted first.
  Result<std::shared_ptr<const ParsedCert>> certificateFor(const std::string& serverName) {
    auto pem = source_(serverName);
    if (!pem) return fail(pem.error());
    std::string key = pem->certChainPEM;
    key.push_back('\0');
    key += pem->privateKeyPEM;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < cache_.size(); ++i) {
        if (cache_[i]->pemKey == key) {
          auto hit = cache_[i];
          cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
          cache_.insert(cache_.begin(), hit);
          return hit;
        }
      }
    }
    // Parsed outside the lock: two handshakes racing on a new certificate
    // both parse it, which is cheaper than serialising every handshake.
    auto parsed = parsePEM(*pem, std::move(key));
    if (!parsed) return fail(parsed.error());
    std::lock_guard lock(mu_);
    cache_.insert(cache_.begin(), *parsed);
    // With four entries cached, a fifth new pair pushes the back one out. Two racing parses of one
    // pair can leave it cached twice; lookups return the first match.
    if (cache_.size() > kCacheSize) cache_.pop_back();
    return *parsed;
  }

  void log(const std::string& line) const {
    if (errorLog_) errorLog_(line);
  }

  ssl::context ctx_;
  const CertificateSource source_;
  const std::function<void(const std::string&)> errorLog_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const ParsedCert>> cache_;  // guarded by mu_, most recent first
};

}  // namespace

Result<std::unique_ptr<TLSContext>> makeTLSContext(CertificateSource source,
                                                   std::function<void(const std::string&)> errorLog) {
  auto ctx = std::make_unique<ServerTLSContext>(std::move(source), std::move(errorLog));
  if (auto st = ctx->init(); !st) return fail(st.error());
  return std::unique_ptr<TLSContext>(std::move(ctx));
}

}  // namespace tq::web
