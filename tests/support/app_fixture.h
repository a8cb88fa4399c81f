// The whole service for handler tests: a real Store in a temporary folder,
// a FakeKernel, the Reconciler, Auth with a settable clock and cheap
// password hashes, and the App's route table, plus request helpers and the
// records the handlers log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <stdlib.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "api/app.h"
#include "auth/secrets.h"
#include "config/store.h"
#include "logging/log.h"
#include "logging/rotating_writer.h"
#include "net/reconciler.h"
#include "support/config_fixtures.h"
#include "support/fake_kernel.h"
#include "util/codec.h"
#include "util/json.h"

namespace tq::testing {

namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kAdminPassword = "admin password 1";
inline constexpr const char* kBobPassword = "bob password 123";
inline constexpr const char* kCarolPassword = "carol password 1";
inline constexpr const char* kRWToken = "wgt_readwritereadwritereadwritereadwritereadwrit";
inline constexpr const char* kROToken = "wgt_readonlyreadonlyreadonlyreadonlyreadonlyread";
inline constexpr const char* kClient = "192.0.2.7";

// A hash with the cheapest parameters, checked by the real verifyPassword.
inline std::string cheapHash(std::string_view password) {
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return fmt::format("$argon2id$v=19$m=64,t=1,p=1${}${}", base64RawEncode(salt),
                     base64RawEncode(argonKey(password, salt, 1, 64, 1, 32)));
}

inline json::value parseBody(const http::Response& resp) {
  Result<json::value> v = parseJSON(resp.body);
  EXPECT_TRUE(v) << resp.body;
  return v ? *v : json::value();
}

inline std::vector<std::string> keysOf(const json::value& v) {
  std::vector<std::string> keys;
  if (const json::object* o = v.if_object()) {
    for (const auto& kv : *o) keys.emplace_back(kv.key());
  }
  return keys;
}

// "TARNQUILL_session=<token>" from the response's Set-Cookie, ready for a
// Cookie header; "" when there is none.
inline std::string cookieOf(const http::Response& resp) {
  const std::string_view set = resp.headers.get("Set-Cookie");
  return std::string(set.substr(0, set.find(';')));
}

// The whole service over a real store in a temporary folder: admin (a
// password, a note), bob (a password and an authenticator app), carol (a
// password she must change); a read-write and a read-only API token of
// admin. The clock is the fixture's; the password check is the real one,
// counted; requests come from kClient unless a test sets remoteAddr_.
// The service's own log goes to service.jsonl so tests can read
// the records handlers write; the log viewer reads TARNQUILL.jsonl.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logPath_ = dir_ + "/TARNQUILL.jsonl";
    auto store = openStore(dir_ + "/config.json");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    update([](Config& c) {
      User admin;
      admin.id = fakeID(1);
      admin.username = "admin";
      admin.note = "first admin";
      admin.passwordHash = cheapHash(kAdminPassword);
      admin.created = Time::fromUnix(1700000000);
      User bob;
      bob.id = fakeID(2);
      bob.username = "bob";
      bob.passwordHash = cheapHash(kBobPassword);
      bob.created = Time::fromUnix(1700000000);
      bob.mfa = UserMFA{};
      bob.mfa->totpSecret = "JBSWY3DPEHPK3PXP";
      User carol;
      carol.id = fakeID(3);
      carol.username = "carol";
      carol.passwordHash = cheapHash(kCarolPassword);
      carol.mustChangePassword = true;
      carol.created = Time::fromUnix(1700000000);
      c.users = {admin, bob, carol};
      c.apiTokens = {{fakeID(10), "phone", hashToken(kRWToken), "rw", admin.id, Time{}},
                     {fakeID(11), "script", hashToken(kROToken), "ro", admin.id, Time{}}};
      c.web.sessionHours = 2;
      c.signin.requireMfa = false;
      return Status{};
    });

    Result<std::shared_ptr<rotatingWriter>> w = setupLogging(dir_ + "/service.jsonl", "info", 10, 2);
    ASSERT_TRUE(w) << w.error().message();
    serviceLog_ = *w;

    recon_ = std::make_unique<Reconciler>(kernel_, *store_);
    authOptions opts;
    opts.clock = [this] { return now_; };
    opts.checkPassword = [this](std::string_view stored, std::string_view password) {
      ++checks_;
      return verifyPassword(stored, password);
    };
    auth_ = std::make_unique<Auth>(*store_, std::move(opts));
    auto stats = Stats::open(dir_ + "/stats.json", *store_, kernel_, [this] { return now_; });
    ASSERT_TRUE(stats) << stats.error().message();
    stats_ = std::move(*stats);
    app_ = std::make_unique<App>(parts(nullptr));
    handler_ = app_->routes();
  }

  void TearDown() override {
    useStderrLogging();
    setLogLevel(kLevelInfo);
    std::filesystem::remove_all(dir_);
  }

  AppParts parts(std::shared_ptr<rotatingWriter> logw) {
    return AppParts{.store = store_.get(),
                    .kernel = &kernel_,
                    .recon = recon_.get(),
                    .auth = auth_.get(),
                    .stats = stats_.get(),
                    .geo = nullptr,
                    .tls = nullptr,
                    .logPath = logPath_,
                    .logw = std::move(logw),
                    .started = Time::fromUnix(1765000000),
                    .shutdown = {},
                    .ipEchoURL = AppParts{}.ipEchoURL,
                    .ipEchoCAFile = {}};
  }

  void update(const Store::Change& change) {
    auto st = store_->Update(change);
    ASSERT_TRUE(st) << st.error().message();
  }

  User user(std::string_view id) const {
    for (const User& u : store_->Get().users) {
      if (u.id == id) return u;
    }
    ADD_FAILURE() << "no user " << id;
    return {};
  }

  http::Response call(std::string method, std::string target, const Headers& headers = {}, std::string body = "",
                      bool tls = false) {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    const std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    req.body = std::move(body);
    req.tls = tls;
    req.remoteAddr = remoteAddr_;
    http::Response resp;
    handler_(req, resp);
    return resp;
  }

  http::Response login(std::string_view username, std::string_view password, bool tls = false) {
    return call("POST", "/api/v1/auth/login", {},
                compactJSON(json::object{{"username", username}, {"password", password}}), tls);
  }

  // Signs in and returns the Cookie header value of the new session.
  std::string signIn(std::string_view username, std::string_view password) {
    http::Response resp = login(username, password);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return cookieOf(resp);
  }

  // The records of the service log written so far.
  std::vector<json::object> records() const {
    std::ifstream in(dir_ + "/service.jsonl");
    std::vector<json::object> out;
    for (std::string line; std::getline(in, line);) {
      Result<json::value> v = parseJSON(line);
      EXPECT_TRUE(v && v->is_object()) << line;
      if (v && v->is_object()) out.push_back(v->get_object());
    }
    return out;
  }

  std::optional<json::object> record(std::string_view msg) const {
    for (const json::object& r : records()) {
      if (const json::string* m = r.at("msg").if_string(); m != nullptr && *m == msg) return r;
    }
    return std::nullopt;
  }

  std::string dir_;
  std::string remoteAddr_ = kClient;  // the peer address call() gives each request
  std::string logPath_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<rotatingWriter> serviceLog_;
  testing::FakeKernel kernel_;
  std::unique_ptr<Reconciler> recon_;
  Time now_ = Time::fromUnix(1765000000);  // "2025-12-06T05:46:40Z"
  std::atomic<int> checks_{0};
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<Stats> stats_;
  std::unique_ptr<App> app_;
  http::Handler handler_;
};

inline const Headers kNoCredentials = {};
inline const Headers kRWBearer = {{"Authorization", std::string("Bearer ") + kRWToken}};
inline const Headers kROBearer = {{"Authorization", std::string("Bearer ") + kROToken}};

}  // namespace tq::testing
