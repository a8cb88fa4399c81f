// The server over TLS, with a client written against OpenSSL directly so
// the protocol version and ALPN offer are exactly what the test says.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/http_test_client.h"
#include "support/tls_fixtures.h"
#include "web/server.h"

namespace tq {
namespace {

using testing::selfSignedPair;

using namespace std::chrono_literals;


// Result of one tlsRequest call; when the TCP connect or the handshake fails, every field keeps
// its default (false, empty, 0), so cases can compare all fields without first checking handshake.
struct TLSOutcome {
  bool handshake = false;
  std::string alpn;
  std::string peerCN;
  int status = 0;
  std::string tlsHeader;  // the handler's view of Request::tls
};

// One connection: handshake with the given version range and ALPN offer
// (wire format), then, if it worked, one GET.
TLSOutcome tlsRequest(uint16_t port, int minVersion, int maxVersion, std::string alpnWire,
                      const char* sni = "wg.example") {
  TLSOutcome out;
  testing::TestConn conn(port);
  // A failed TCP connect returns the same default outcome as a refused handshake.
  if (!conn.ok()) return out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // let the client offer old versions
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, conn.fd());
  // The SNI name sent here is the one the server's certificate source receives and records in
  // names_.
  SSL_set_tlsext_host_name(ssl, sni);
  if (!alpnWire.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpnWire.data()),
                        static_cast<unsigned>(alpnWire.size()));
  }
  // SSL_connect returns 1 only for a completed handshake; any other value skips the request and
  // leaves handshake false.
  if (SSL_connect(ssl) == 1) {
    out.handshake = true;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    // With no protocol selected, proto stays null and len 0, so alpn ends up empty.
    SSL_get0_alpn_selected(ssl, &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    // The get1 call hands back a new reference, which is why X509_free follows.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      // Reads the subject CN into a zero-filled buffer; the name given to selfSignedPair appears
      // here.
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      out.peerCN = cn;
      X509_free(peer);
    }
    // Connection: close makes the server end the stream after one response, which is what ends the
    // SSL_read loop below.
    std::string req = testing::getRequest("/tls", "GET", "Connection: close\r\n");
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    std::string resp;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) resp.append(buf, static_cast<std::size_t>(n));
    // The status is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 200 OK" gives 200; any
    // other start leaves 0.
    if (resp.starts_with("HTTP/1.1 ")) out.status = std::atoi(resp.substr(9, 3).c_str());
    auto at = resp.find("X-TLS: ");
    // The value runs from just after the 7 characters of "X-TLS: " up to the next CRLF.
    if (at != std::string::npos) out.tlsHeader = resp.substr(at + 7, resp.find("\r\n", at) - at - 7);
  }
  // Clears this thread's OpenSSL error queue, so errors from a failed handshake do not carry over
  // into the next call.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// Each test gets a server on an ephemeral loopback port with Serve running on another thread. At
// every handshake the certificate source reads current_ and broken_ under mu_, so a test changes
// what the server presents by editing those fields under the same lock.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = selfSignedPair("first");
    WebServerOptions o;
    o.listen = "127.0.0.1:0";
    o.handler = [](http::Request& req, http::Response& resp) {
      resp.headers.set("X-TLS", req.tls ? "yes" : "no");
      resp.body = "secure\n";
    };
    // Called per handshake with the SNI name: it records the name and returns current_, or an
    // error naming the server name when broken_ is set.
    o.tls = [this](const std::string& serverName) -> Result<TLSCertificate> {
      std::lock_guard l(mu_);
      names_.push_back(serverName);
      if (broken_) return fail(errorf("no certificate for {}", serverName));
      return current_;
    };
    // Error-log lines are kept so tests can search them for the certificate failures.
    o.errorLog = [this](const std::string& line) {
      std::lock_guard l(mu_);
      log_.push_back(line);
    };
    o.readHeaderTimeout = 5s;
    auto s = WebServer::listen(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Serve blocks until shutdown, so it runs on its own thread and its Status is held by the
    // future that TearDown waits on.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    // Shutdown gets two seconds; Serve then has up to 20 s to return before TearDown fails.
    server_->Shutdown(std::chrono::steady_clock::now() + 2s);
    ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  }

  // Guards current_, broken_, names_ and log_, which the server's callbacks use from its own
  // threads while the test reads and writes them.
  std::mutex mu_;
  TLSCertificate current_;
  bool broken_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> log_;
  std::unique_ptr<WebServer> server_;
  std::future<Status> serving_;
};

// ALPN wire format puts a length byte before each name, so 1+2+1+8 = 12 bytes.
const std::string kH2AndHTTP11 = std::string("\x02h2\x08http/1.1", 12);
const std::string kOnlyH2 = std::string("\x02h2", 3);

TEST_F(TLSServerTest, ServesHTTP11OverTLS12AndNewer) {
  struct Case {
    const char* name;
    int minV, maxV;
    std::string alpn;
    bool handshake;
    const char* wantALPN;
  };
  // Only the version range and ALPN offer vary. TLS 1.0 and 1.1 ranges must fail the handshake,
  // and h2 is never chosen: offered first it loses to http/1.1, and offered alone no protocol is
  // selected.
  const Case cases[] = {
      {"TLS 1.3, h2 offered first", TLS1_3_VERSION, TLS1_3_VERSION, kH2AndHTTP11, true, "http/1.1"},
      {"TLS 1.2, h2 offered first", TLS1_2_VERSION, TLS1_2_VERSION, kH2AndHTTP11, true, "http/1.1"},
      {"only h2 offered: no ALPN, never h2", TLS1_2_VERSION, TLS1_3_VERSION, kOnlyH2, true, ""},
      {"no ALPN at all", TLS1_2_VERSION, TLS1_3_VERSION, "", true, ""},
      {"TLS 1.1 refused", TLS1_VERSION, TLS1_1_VERSION, kH2AndHTTP11, false, ""},
      {"TLS 1.0 refused", TLS1_VERSION, TLS1_VERSION, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSOutcome got = tlsRequest(server_->port(), c.minV, c.maxV, c.alpn);
    EXPECT_EQ(got.handshake, c.handshake);
    EXPECT_EQ(got.alpn, c.wantALPN);
    if (c.handshake) {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.tlsHeader, "yes");
      EXPECT_EQ(got.peerCN, "first");
    }
  }
  std::lock_guard l(mu_);
  // The front entry comes from the first handshake, which used the default SNI.
  ASSERT_FALSE(names_.empty());
  EXPECT_EQ(names_.front(), "wg.example");  // the SNI name reaches the source
}

// The source is asked again on each handshake, so replacing current_ takes effect on the next
// connection without restarting the server.
TEST_F(TLSServerTest, ChangedCertificateIsUsedOnTheNextHandshake) {
  EXPECT_EQ(tlsRequest(server_->port(), TLS1_2_VERSION, TLS1_3_VERSION, kH2AndHTTP11).peerCN, "first");
  {
    std::lock_guard l(mu_);
    current_ = selfSignedPair("second");
  }
  EXPECT_EQ(tlsRequest(server_->port(), TLS1_2_VERSION, TLS1_3_VERSION, kH2AndHTTP11).peerCN, "second");
  EXPECT_EQ(tlsRequest(server_->port(), TLS1_2_VERSION, TLS1_3_VERSION, kH2AndHTTP11).peerCN, "second");
}

// Two failure paths: the source returns an error, or it returns a key that does not belong to the
// certificate. Each must fail the handshake and leave a log line.
TEST_F(TLSServerTest, CertificateFailureFailsTheHandshakeAndIsLogged) {
  {
    std::lock_guard l(mu_);
    broken_ = true;
  }
  // With broken_ set, the source fails with "no certificate for" followed by the default SNI,
  // wg.example.
  EXPECT_FALSE(tlsRequest(server_->port(), TLS1_2_VERSION, TLS1_3_VERSION, "").handshake);
  {
    std::lock_guard l(mu_);
    current_.privateKeyPEM = selfSignedPair("other").privateKeyPEM;  // a key that does not match
    broken_ = false;
  }
  EXPECT_FALSE(tlsRequest(server_->port(), TLS1_2_VERSION, TLS1_3_VERSION, "").handshake);
  std::lock_guard l(mu_);
  std::string all;
  // Joins every log line so one search covers them all and a failure prints the whole log.
  for (auto& line : log_) all += line + "\n";
  EXPECT_NE(all.find("no certificate for wg.example"), std::string::npos) << all;
  EXPECT_NE(all.find("does not match"), std::string::npos) << all;
}

}  // namespace
}  // namespace tq
