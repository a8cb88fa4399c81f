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
#include <openssl/x509v3.h>

#include "support/tls_fixtures.h"
#include "web/server.h"

namespace tq::testing {

// A fresh self-signed ECDSA P-256 certificate for "127.0.0.1" and
// "localhost", with the names in subjectAltName where clients look for
// them (an IP address in the common name is not accepted by them).
inline TLSCertificate loopbackCertificate() {
  return selfSignedPair("127.0.0.1",
                        {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                         {NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,digitalSignature,keyCertSign"}},
                        24);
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
