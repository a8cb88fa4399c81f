#include "web/tls_certs.h"
#include "web/openssl_error.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/fs.h"
#include "util/netip.h"
#include "util/random.h"
#include "util/strings.h"

namespace tq {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kCertName = "selfsigned.crt";
constexpr const char* kKeyName = "selfsigned.key";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Owned = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

std::shared_ptr<const X509> shareX509(X509Owned x) {
  return std::shared_ptr<const X509>(x.release(), [](const X509* p) { X509_free(const_cast<X509*>(p)); });
}

BIOPtr memBIO(const std::string& data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Parses both texts and checks that the key belongs to the first
// certificate. Later certificates of the chain are only checked to parse;
// the TLS layer sends them as they are.
Result<CertPtr> parsePair(TLSCertificate pem, const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  BIOPtr certBio = memBIO(pem.certChainPEM);
  if (!certBio) return fail(errorf("{}: {}", certFile, opensslError()));
  X509Owned leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return fail(errorf("{}: no PEM certificate: {}", certFile, opensslError()));
  while (X509Owned extra{PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)}) {
  }
  // The loop ends on "no start line" at the end of the text, but a damaged
  // block after the leaf also ends it; tell the two apart.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail(errorf("{}: damaged certificate in the chain: {}", certFile, opensslError()));
  }
  ERR_clear_error();

  BIOPtr keyBio = memBIO(pem.privateKeyPEM);
  if (!keyBio) return fail(errorf("{}: {}", keyFile, opensslError()));
  PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(errorf("{}: no PEM private key: {}", keyFile, opensslError()));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(errorf("private key {} does not match certificate {}", keyFile, certFile));
  }
  auto pair = std::make_shared<CertKeyPair>();
  pair->pem = std::move(pem);
  pair->leaf = shareX509(std::move(leaf));
  return CertPtr(std::move(pair));
}

// Creates path and its missing parents with kFolderMode, like `mkdir -p`;
// folders that exist keep their mode.
Status makeFolders(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
    return fail(sysError(fmt::format("create {}", prefix), errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError(fmt::format("create {}", path), errno));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("create {}: not a folder", path));
  return {};
}

Result<std::string> hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(sysError("host name", errno));
  return std::string(buf);
}

// now plus years, by the calendar; 29 February moves to 1 March when the
// target year has none (timegm normalises the day).
time_t addYears(time_t now, int years) {
  struct tm tm {};
  gmtime_r(&now, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return fail(errorf("extension {}: {}", OBJ_nid2sn(nid), opensslError()));
  }
  return {};
}

// Each name becomes an IP address entry when it parses as one, else a DNS
// entry. Built as structures rather than through the "DNS:a,IP:b" config
// language, so a name can never inject further entries.
Status addSubjectAltNames(X509* cert, const std::vector<std::string>& names) {
  GenNamesPtr gens(GENERAL_NAMES_new());
  if (!gens) return fail(errorf("subject alternative names: {}", opensslError()));
  for (const std::string& name : names) {
    GENERAL_NAME* gen = nullptr;
    if (auto ip = IPAddr::parse(name)) {
      const auto& b = ip->bytes16();
      const unsigned char* data = b.data() + (ip->is4() ? 12 : 0);
      int len = ip->is4() ? 4 : 16;
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      if (!os || ASN1_OCTET_STRING_set(os, data, len) != 1 || !(gen = GENERAL_NAME_new())) {
        ASN1_OCTET_STRING_free(os);
        return fail(errorf("subject alternative name {}: {}", name, opensslError()));
      }
      GENERAL_NAME_set0_value(gen, GEN_IPADD, os);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (!s || ASN1_STRING_set(s, name.data(), static_cast<int>(name.size())) != 1 ||
          !(gen = GENERAL_NAME_new())) {
        ASN1_IA5STRING_free(s);
        return fail(errorf("subject alternative name {}: {}", name, opensslError()));
      }
      GENERAL_NAME_set0_value(gen, GEN_DNS, s);
    }
    if (sk_GENERAL_NAME_push(gens.get(), gen) == 0) {
      GENERAL_NAME_free(gen);
      return fail(errorf("subject alternative name {}: {}", name, opensslError()));
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(errorf("subject alternative names: {}", opensslError()));
  }
  return {};
}

// The new self-signed pair as PEM texts: the certificate, and the key as
// SEC 1 ("EC PRIVATE KEY").
Result<TLSCertificate> makeSelfSigned(const TLSSettings& settings) {
  ERR_clear_error();
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(errorf("generate key: {}", opensslError()));

  X509Owned cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return fail(errorf("certificate: {}", opensslError()));
  }

  // Serial: uniform in [0, 2^127), so it is positive and fits the 20 bytes
  // RFC 5280 allows.
  unsigned char serial[16];
  randomBytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return fail(errorf("serial number: {}", opensslError()));
  }

  std::string commonName = settings.endpoint;
  if (commonName.empty()) {
    auto host = hostName();
    if (!host) return fail(host.error());
    commonName = *host;
  }
  // UTF8String set directly: the MBSTRING path would refuse a common name
  // longer than 64 characters, and a long endpoint host name must not stop
  // the service from starting.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  auto addName = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(subject, field, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!addName("O", "TARNQUILL") || !addName("CN", commonName) ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return fail(errorf("subject: {}", opensslError()));
  }

  // An hour of back-dating absorbs clients whose clocks run slow.
  time_t now = ::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), addYears(now, 10))) {
    return fail(errorf("validity: {}", opensslError()));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(errorf("public key: {}", opensslError()));

  if (auto st = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !st) return fail(st.error());
  if (auto st = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !st) return fail(st.error());
  if (auto st = addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !st) return fail(st.error());
  std::vector<std::string> names = {"localhost", "127.0.0.1"};
  for (const std::string* n : {&settings.endpoint, &settings.domain}) {
    if (!n->empty()) names.push_back(*n);
  }
  if (auto st = addSubjectAltNames(cert.get(), names); !st) return fail(st.error());

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(errorf("sign: {}", opensslError()));

  BIOPtr certOut(BIO_new(BIO_s_mem()));
  if (!certOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1) {
    return fail(errorf("encode certificate: {}", opensslError()));
  }
  // "type-specific" is SEC 1 for EC keys, which PEM labels "EC PRIVATE KEY".
  BIOPtr keyOut(BIO_new(BIO_s_mem()));
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!keyOut || !enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 ||
      OSSL_ENCODER_to_bio(enc.get(), keyOut.get()) != 1) {
    return fail(errorf("encode private key: {}", opensslError()));
  }
  return TLSCertificate{bioText(certOut.get()), bioText(keyOut.get())};
}

}  // namespace

Result<CertPtr> loadCertKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = readFile(certFile);
  if (!certPEM) return fail(certPEM.error());
  auto keyPEM = readFile(keyFile);
  if (!keyPEM) return fail(keyPEM.error());
  return parsePair(TLSCertificate{std::move(*certPEM), std::move(*keyPEM)}, certFile, keyFile);
}

certReloader::certReloader(std::string certFileIn, std::string keyFileIn)
    : certFile(std::move(certFileIn)), keyFile(std::move(keyFileIn)) {}

Result<CertPtr> certReloader::get() {
  // Every handshake comes here: a stat is cheap, reading and parsing two
  // files is not, so they are read only when the time moved.
  struct stat st {};
  if (::stat(certFile.c_str(), &st) != 0) return fail(sysError(certFile, errno));
  std::lock_guard lock(mu);
  if (cert && st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec) return cert;
  auto loaded = loadCertKeyPair(certFile, keyFile);
  if (!loaded) return fail(loaded.error());
  cert = *loaded;
  mtime = st.st_mtim;
  return cert;
}

std::shared_ptr<const X509> certReloader::leaf() {
  auto c = get();
  if (!c) return nullptr;
  return (*c)->leaf;
}

Result<CertPtr> loadOrCreateSelfSigned(const std::string& folder, const TLSSettings& settings) {
  const std::string certPath = folder + "/" + kCertName;
  const std::string keyPath = folder + "/" + kKeyName;
  if (auto existing = loadCertKeyPair(certPath, keyPath)) return *existing;

  if (auto st = makeFolders(folder); !st) return fail(st.error());
  auto pem = makeSelfSigned(settings);
  if (!pem) return fail(pem.error().wrap("make self-signed certificate"));
  // Certificate first: a crash between the two writes leaves a pair that
  // does not match, which the next start replaces instead of using.
  if (auto st = writeFileAtomic(certPath, pem->certChainPEM, kFileMode); !st) {
    return fail(st.error().wrap("write certificate"));
  }
  if (auto st = writeFileAtomic(keyPath, pem->privateKeyPEM, kFileMode); !st) {
    return fail(st.error().wrap("write private key"));
  }
  // Read back, so what is served is exactly what the next start will use.
  return loadCertKeyPair(certPath, keyPath);
}

TLSSettings tlsSettings(const Config& cfg) {
  const TLSConfig& t = cfg.web.tls;
  return TLSSettings{t.mode, t.domain, t.certFile, t.keyFile, cfg.server.endpoint};
}

Result<webTLS> setupTLS(const TLSSettings& tc, const std::string& dataFolder) {
  webTLS out;
  if (tc.mode == "off") return out;
  if (tc.mode == "selfsigned") {
    auto pair = loadOrCreateSelfSigned(dataFolder + "/tls", tc);
    if (!pair) return fail(pair.error());
    CertPtr fixed = *pair;
    out.Config = CertificateSource([fixed](const std::string&) -> Result<TLSCertificate> { return fixed->pem; });
    out.leaf = [fixed] { return fixed->leaf; };
    return out;
  }
  if (tc.mode == "files") {
    if (tc.certFile.empty() || tc.keyFile.empty()) {
      return fail(Error("tls mode \"files\" needs certFile and keyFile"));
    }
    auto reloader = std::make_shared<certReloader>(tc.certFile, tc.keyFile);
    if (auto first = reloader->get(); !first) return fail(first.error());
    out.Config = CertificateSource([reloader](const std::string&) -> Result<TLSCertificate> {
      auto c = reloader->get();
      if (!c) return fail(c.error());
      return (*c)->pem;
    });
    out.leaf = [reloader] { return reloader->leaf(); };
    return out;
  }
  if (tc.mode == "acme") {
    return fail(Error(
        "tls mode \"acme\" is not available in this version yet; use \"selfsigned\" or \"files\" for now"));
  }
  return fail(errorf("unknown tls mode {}", quote(tc.mode)));
}

std::string Fingerprint(const webTLS* tls) {
  if (!tls || !tls->leaf) return "";
  std::shared_ptr<const X509> leaf = tls->leaf();
  if (!leaf) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(leaf.get(), EVP_sha256(), md, &n) != 1) {
    ERR_clear_error();
    return "";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace tq
