// A small HTTPS server on 127.0.0.1 for tests of code that downloads:
// canned answers by path, a record of every request, and a certificate
// (valid for the IP address 127.0.0.1) written to a file the client can
// trust as its only certificate authority.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "web/server.h"

namespace tq::testing {

// A fresh self-signed ECDSA P-256 certificate for "127.0.0.1" and
// "localhost", with the names in subjectAltName where clients look for
// them (an IP address in the common name is not accepted by them).
inline TLSCertificate loopbackCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto drain = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  TLSCertificate out{drain(cb), drain(kb)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Serves canned answers over HTTPS; paths without one get 404. Answers
// may be changed while it runs. With hold(true), requests wait until
// hold(false) (or the server's end) before they are answered.
class HttpsFileServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  // Starts listening on 127.0.0.1 with a random port and writes the
  // certificate to caFile.
  void start(const std::string& caFile) {
    cert_ = loopbackCertificate();
    std::FILE* f = std::fopen(caFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(cert_.certChainPEM.c_str(), f);
    std::fclose(f);

    WebServerOptions o;
    o.listen = "127.0.0.1:0";
    o.tls = [this](const std::string&) -> Result<TLSCertificate> { return cert_; };
    o.handler = [this](http::Request& req, http::Response& resp) {
      std::unique_lock l(mu_);
      requests_.push_back(req.path);
      cv_.wait(l, [this] { return !held_; });
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        resp.status = 404;
        resp.body = "not found\n";
        return;
      }
      resp.status = it->second.status;
      resp.body = it->second.body;
      resp.headers.set("Content-Type", "application/octet-stream");
    };
    o.readHeaderTimeout = std::chrono::seconds(5);
    o.workers = 4;
    o.ioThreads = 1;
    auto s = WebServer::listen(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  ~HttpsFileServer() { stop(); }

  void stop() {
    if (!server_) return;
    hold(false);
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(serving_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    server_.reset();
  }

  bool running() const { return server_ != nullptr; }
  // "https://127.0.0.1:<port>"
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  uint16_t port() const { return server_->port(); }

  void answer(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path] = std::move(a);
  }
  void clearAnswers() {
    std::lock_guard l(mu_);
    answers_.clear();
  }

  void hold(bool on) {
    {
      std::lock_guard l(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }

  // The paths of every request so far, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  void clearRequests() {
    std::lock_guard l(mu_);
    requests_.clear();
  }

 private:
  TLSCertificate cert_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::unique_ptr<WebServer> server_;
  std::future<Status> serving_;
};

}  // namespace tq::testing
