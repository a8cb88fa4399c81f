// Web certificates: the self-signed pair made on first start and reused,
// administrator files followed by their modification time, and the
// fingerprint clients pin. Certificates are inspected with OpenSSL itself,
// and the fingerprint once with the `openssl` command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/tls_fixtures.h"
#include "util/fs.h"
#include "web/tls_certs.h"

namespace tq {
namespace {

using testing::selfSignedPair;

namespace fs = std::filesystem;


using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x, X509_free);
}

std::string subjectField(const X509* cert, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  return buf;
}

// The subject alternative names in certificate order, DNS names and IP
// addresses apart (IP addresses as text).
struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

AltNames altNames(const X509* cert) {
  AltNames out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                           static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      // Printed by OpenSSL, so the test does not share the code's byte layout.
      BIO* bio = BIO_new(BIO_s_mem());
      GENERAL_NAME_print(bio, const_cast<GENERAL_NAME*>(g));
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      std::string printed(data, static_cast<std::size_t>(n));  // "IP Address:203.0.113.9"
      BIO_free(bio);
      out.ips.push_back(printed.substr(printed.find(':') + 1));
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

time_t asTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets path's modification time to `sec` seconds after the epoch, so a test
// never depends on two writes landing in different clock ticks.
void setMtime(const std::string& path, time_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void writeText(const std::string& path, const std::string& text) {
  auto st = writeFileAtomic(path, text, 0600);
  ASSERT_TRUE(st) << st.error().message();
}

std::string fingerprintOf(const std::string& certPEM) {
  X509Ptr cert = parseCert(certPEM);
  unsigned char der[4096];
  unsigned char* p = der;
  int n = i2d_X509(cert.get(), &p);
  unsigned char md[32];
  EVP_Digest(der, static_cast<std::size_t>(n), md, nullptr, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 32; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
    out += b;
  }
  return out;
}

class TLSCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string crtPath() const { return path("tls/selfsigned.crt"); }
  std::string keyPath() const { return path("tls/selfsigned.key"); }

  static TLSSettings selfSigned(std::string endpoint, std::string domain = "") {
    TLSSettings s;
    s.mode = "selfsigned";
    s.endpoint = std::move(endpoint);
    s.domain = std::move(domain);
    return s;
  }

  std::string dir_;
};

TEST_F(TLSCertsTest, SelfSignedNames) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* name;
    std::string endpoint, domain;
    std::string wantCN;
    std::vector<std::string> wantDNS, wantIPs;
  };
  const Case cases[] = {
      {"host endpoint", "vpn.example.org", "", "vpn.example.org", {"localhost", "vpn.example.org"}, {"127.0.0.1"}},
      {"ip endpoint and domain", "203.0.113.9", "admin.example.net", "203.0.113.9",
       {"localhost", "admin.example.net"}, {"127.0.0.1", "203.0.113.9"}},
      {"ipv6 endpoint", "2001:db8::7", "", "2001:db8::7", {"localhost"}, {"127.0.0.1", "2001:DB8:0:0:0:0:0:7"}},
      {"empty endpoint", "", "", host, {"localhost"}, {"127.0.0.1"}},
      {"empty endpoint with domain", "", "admin.example.net", host, {"localhost", "admin.example.net"},
       {"127.0.0.1"}},
      {"domain is an address", "vpn.example.org", "198.51.100.4", "vpn.example.org",
       {"localhost", "vpn.example.org"}, {"127.0.0.1", "198.51.100.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("tls"));
    auto tls = setupTLS(selfSigned(c.endpoint, c.domain), dir_);
    ASSERT_TRUE(tls) << tls.error().message();
    auto pem = readFile(crtPath());
    ASSERT_TRUE(pem);
    X509Ptr cert = parseCert(*pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(subjectField(cert.get(), NID_commonName), c.wantCN);
    EXPECT_EQ(subjectField(cert.get(), NID_organizationName), "TARNQUILL");
    AltNames names = altNames(cert.get());
    EXPECT_EQ(names.dns, c.wantDNS);
    EXPECT_EQ(names.ips, c.wantIPs);
  }
}

TEST_F(TLSCertsTest, SelfSignedCertificateAndFiles) {
  time_t before = ::time(nullptr);
  auto tls = setupTLS(selfSigned("vpn.example.org"), dir_);
  time_t after = ::time(nullptr);
  ASSERT_TRUE(tls) << tls.error().message();

  EXPECT_EQ(modeOf(path("tls")), 0700u);
  EXPECT_EQ(modeOf(crtPath()), 0600u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);

  auto crtPEM = readFile(crtPath());
  auto keyPEM = readFile(keyPath());
  ASSERT_TRUE(crtPEM && keyPEM);
  EXPECT_TRUE(crtPEM->starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(keyPEM->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));

  X509Ptr cert = parseCert(*crtPEM);
  ASSERT_TRUE(cert);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "not signed by its own key";
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  // The key file holds the private half of the certificate's key.
  BIO* kb = BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), priv), 1);
  EVP_PKEY_free(priv);

  // From an hour ago to ten calendar years ahead.
  time_t notBefore = asTime(X509_get0_notBefore(cert.get()));
  time_t notAfter = asTime(X509_get0_notAfter(cert.get()));
  EXPECT_GE(notBefore, before - 3600 - 1);
  EXPECT_LE(notBefore, after - 3600 + 1);
  struct tm t {};
  gmtime_r(&before, &t);
  t.tm_year += 10;
  time_t tenYears = timegm(&t);
  EXPECT_GE(notAfter, tenYears - 1);
  EXPECT_LE(notAfter, tenYears + (after - before) + 1);

  // A server certificate, not an authority.
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr) << "basic constraints missing";
  EXPECT_EQ(bc->ca, 0);
  BASIC_CONSTRAINTS_free(bc);

  // Serial in [0, 2^127).
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);

  // What the listener is handed is exactly the files' content.
  ASSERT_TRUE(tls->Config.has_value());
  auto served = (*tls->Config)("vpn.example.org");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->certChainPEM, *crtPEM);
  EXPECT_EQ(served->privateKeyPEM, *keyPEM);
}

TEST_F(TLSCertsTest, SelfSignedIsReusedWhateverItsNames) {
  auto first = setupTLS(selfSigned("vpn.example.org"), dir_);
  ASSERT_TRUE(first) << first.error().message();
  std::string fp = Fingerprint(&*first);
  auto keyBefore = readFile(keyPath());
  ASSERT_TRUE(keyBefore);

  // A later start with another endpoint still uses the pair on disk.
  auto second = setupTLS(selfSigned("other.example.org", "admin.example.net"), dir_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Fingerprint(&*second), fp);
  EXPECT_EQ(readFile(keyPath()).value_or(""), *keyBefore);
}

TEST_F(TLSCertsTest, SelfSignedBrokenPairIsReplaced) {
  const TLSCertificate foreign = selfSignedPair("foreign");
  struct Case {
    const char* name;
    std::function<void(const std::string& crt, const std::string& key)> damage;
  };
  const Case cases[] = {
      {"key missing", [](const std::string&, const std::string& key) { fs::remove(key); }},
      {"certificate missing", [](const std::string& crt, const std::string&) { fs::remove(crt); }},
      {"key garbage", [](const std::string&, const std::string& key) { writeText(key, "not a key\n"); }},
      {"certificate truncated",
       [](const std::string& crt, const std::string&) { writeText(crt, readFile(crt).value().substr(0, 100)); }},
      {"key of another certificate",
       [&](const std::string&, const std::string& key) { writeText(key, foreign.privateKeyPEM); }},
      {"certificate of another key",
       [&](const std::string& crt, const std::string&) { writeText(crt, foreign.certChainPEM); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("tls"));
    auto first = setupTLS(selfSigned("vpn.example.org"), dir_);
    ASSERT_TRUE(first) << first.error().message();
    std::string oldFP = Fingerprint(&*first);
    c.damage(crtPath(), keyPath());

    auto second = setupTLS(selfSigned("vpn.example.org"), dir_);
    ASSERT_TRUE(second) << second.error().message();
    std::string newFP = Fingerprint(&*second);
    EXPECT_NE(newFP, oldFP);
    EXPECT_NE(newFP, fingerprintOf(foreign.certChainPEM));
    // The new pair is on disk, complete, and what the next start reuses.
    auto reloaded = loadCertKeyPair(crtPath(), keyPath());
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(modeOf(crtPath()), 0600u);
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    auto third = setupTLS(selfSigned("vpn.example.org"), dir_);
    ASSERT_TRUE(third);
    EXPECT_EQ(Fingerprint(&*third), newFP);
  }
}

TEST_F(TLSCertsTest, SelfSignedUnwritableFolderFails) {
  // A regular file where the data folder should be: refused even for root.
  writeText(path("blocker"), "x");
  auto tls = setupTLS(selfSigned("vpn.example.org"), path("blocker"));
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().message().find(path("blocker")), std::string::npos) << tls.error().message();
}

class FilesModeTest : public TLSCertsTest {
 protected:
  void SetUp() override {
    TLSCertsTest::SetUp();
    settings_.mode = "files";
    settings_.certFile = path("cert.pem");
    settings_.keyFile = path("key.pem");
  }

  // Writes the pair with the certificate's modification time set to `mtime`.
  void install(const TLSCertificate& pair, time_t mtime) {
    writeText(settings_.keyFile, pair.privateKeyPEM);
    writeText(settings_.certFile, pair.certChainPEM);
    setMtime(settings_.certFile, mtime);
  }

  TLSSettings settings_;
};

TEST_F(FilesModeTest, FollowsTheCertificateFile) {
  const TLSCertificate a = selfSignedPair("a.example"), b = selfSignedPair("b.example"), c = selfSignedPair("c.example");
  install(a, 1'000'000);
  auto tls = setupTLS(settings_, dir_);
  ASSERT_TRUE(tls) << tls.error().message();
  ASSERT_TRUE(tls->Config.has_value());
  auto serve = [&]() { return (*tls->Config)("vpn.example.org"); };

  auto got = serve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->certChainPEM, a.certChainPEM);
  EXPECT_EQ(got->privateKeyPEM, a.privateKeyPEM);
  EXPECT_EQ(Fingerprint(&*tls), fingerprintOf(a.certChainPEM));

  // A renewed pair with a new time is served from the next handshake on.
  install(b, 1'000'010);
  got = serve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->certChainPEM, b.certChainPEM);
  EXPECT_EQ(got->privateKeyPEM, b.privateKeyPEM);
  EXPECT_EQ(Fingerprint(&*tls), fingerprintOf(b.certChainPEM));

  // Unchanged time: the files are not read again, so even new content
  // (here: garbage, then a replaced key alone) is not noticed.
  writeText(settings_.certFile, "garbage");
  setMtime(settings_.certFile, 1'000'010);
  writeText(settings_.keyFile, c.privateKeyPEM);
  got = serve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->certChainPEM, b.certChainPEM);
  EXPECT_EQ(got->privateKeyPEM, b.privateKeyPEM);

  // A broken pair with a new time fails every handshake with the loading
  // error, and there is no fingerprint, until the files are whole again.
  setMtime(settings_.certFile, 1'000'020);
  for (int i = 0; i < 2; ++i) {
    got = serve();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(settings_.certFile), std::string::npos) << got.error().message();
    EXPECT_EQ(Fingerprint(&*tls), "");
  }
  install(c, 1'000'030);
  got = serve();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->certChainPEM, c.certChainPEM);
  EXPECT_EQ(Fingerprint(&*tls), fingerprintOf(c.certChainPEM));

  // A certificate file that disappears fails the handshake too.
  fs::remove(settings_.certFile);
  EXPECT_FALSE(serve());
  EXPECT_EQ(Fingerprint(&*tls), "");
}

TEST_F(FilesModeTest, KeepsChainAfterLeaf) {
  const TLSCertificate leaf = selfSignedPair("leaf.example"), issuer = selfSignedPair("issuer.example");
  install({leaf.certChainPEM + issuer.certChainPEM, leaf.privateKeyPEM}, 1'000'000);
  auto tls = setupTLS(settings_, dir_);
  ASSERT_TRUE(tls) << tls.error().message();
  auto got = (*tls->Config)("");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->certChainPEM, leaf.certChainPEM + issuer.certChainPEM);
  EXPECT_EQ(Fingerprint(&*tls), fingerprintOf(leaf.certChainPEM));
}

TEST_F(FilesModeTest, StartFailsWithoutAValidPair) {
  const TLSCertificate a = selfSignedPair("a.example"), b = selfSignedPair("b.example");
  std::string chainAB = a.certChainPEM;
  chainAB += "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::optional<std::string> cert, key;  // nullopt: file absent
    std::string wantInError;
  };
  const Case cases[] = {
      {"certificate missing", std::nullopt, a.privateKeyPEM, "cert.pem: No such file or directory"},
      {"key missing", a.certChainPEM, std::nullopt, "key.pem: No such file or directory"},
      {"certificate not PEM", "hello", a.privateKeyPEM, "cert.pem"},
      {"key not PEM", a.certChainPEM, "hello", "key.pem"},
      {"key of another certificate", a.certChainPEM, b.privateKeyPEM, "does not match"},
      {"damaged chain certificate", chainAB, a.privateKeyPEM, "cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_.certFile);
    fs::remove(settings_.keyFile);
    if (c.cert) writeText(settings_.certFile, *c.cert);
    if (c.key) writeText(settings_.keyFile, *c.key);
    auto tls = setupTLS(settings_, dir_);
    ASSERT_FALSE(tls);
    EXPECT_NE(tls.error().message().find(c.wantInError), std::string::npos) << tls.error().message();
  }
}

// Concurrent handshakes during renewals each get a whole pair, never the
// certificate of one and the key of the other.
TEST_F(FilesModeTest, ConcurrentHandshakesSeeWholePairs) {
  const TLSCertificate pairs[] = {selfSignedPair("a.example"), selfSignedPair("b.example")};
  install(pairs[0], 1'000'000);
  auto tls = setupTLS(settings_, dir_);
  ASSERT_TRUE(tls) << tls.error().message();
  CertificateSource source = *tls->Config;

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto got = source("x");
        if (!got) continue;  // a file caught mid-replacement: that handshake fails
        ++served;
        bool matched = false;
        for (const auto& p : pairs) {
          if (got->certChainPEM == p.certChainPEM && got->privateKeyPEM == p.privateKeyPEM) matched = true;
        }
        if (!matched) ++mixed;
      }
    });
  }
  for (int i = 1; i <= 40; ++i) install(pairs[i % 2], 1'000'000 + i);
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(served.load(), 0);
}

TEST_F(TLSCertsTest, ModesWithoutCertificates) {
  TLSSettings off;
  off.mode = "off";
  auto tls = setupTLS(off, dir_);
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_FALSE(tls->Config.has_value());
  EXPECT_EQ(Fingerprint(&*tls), "");
  EXPECT_EQ(Fingerprint(nullptr), "");
  EXPECT_FALSE(fs::exists(path("tls")));

  struct Case {
    std::string mode;
    std::string wantError;
  };
  const Case refused[] = {
      {"acme", "tls mode \"acme\" is not available in this version yet"},
      {"bogus", "unknown tls mode \"bogus\""},
      {"", "unknown tls mode \"\""},
      {"files", "tls mode \"files\" needs certFile and keyFile"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.mode);
    TLSSettings s;
    s.mode = c.mode;
    s.domain = "vpn.example.org";
    auto r = setupTLS(s, dir_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.wantError)) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(path("acme")));
}

TEST_F(TLSCertsTest, FingerprintMatchesTheOpensslCommand) {
  auto tls = setupTLS(selfSigned("vpn.example.org"), dir_);
  ASSERT_TRUE(tls) << tls.error().message();
  std::string fp = Fingerprint(&*tls);
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << fp;

  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + crtPath() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  int status = ::pclose(p);
  if (status != 0) GTEST_SKIP() << "openssl command unavailable: " << out;
  // "sha256 Fingerprint=AB:CD:...\n"
  EXPECT_EQ(out.substr(out.find('=') + 1), fp + "\n");
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

TEST(TLSSettingsOfConfig, CopiesTheWebCertificateSettingsAndTheEndpoint) {
  Config cfg;
  cfg.web.tls = {"files", "vpn.example.com", "a@example.com", false, "/c.pem", "/k.pem"};
  cfg.server.endpoint = "203.0.113.9";
  const TLSSettings s = tlsSettings(cfg);
  EXPECT_EQ(s.mode, "files");
  EXPECT_EQ(s.domain, "vpn.example.com");
  EXPECT_EQ(s.certFile, "/c.pem");
  EXPECT_EQ(s.keyFile, "/k.pem");
  EXPECT_EQ(s.endpoint, "203.0.113.9");
}

}  // namespace
}  // namespace tq
