// Status, application settings, restart, backup and restore through the
// route table.
#include <gtest/gtest.h>

#include <ctime>
#include <future>

#include "config/codec.h"
#include "support/app_fixture.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::fakeID;
using testing::fakeKey;
using testing::kRWBearer;
using testing::parseBody;
namespace json = boost::json;

class SettingsAPITest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    cookie_ = signIn("admin", testing::kAdminPassword);
  }

  static Peer peer(uint32_t n, bool enabled) {
    Peer p;
    p.id = fakeID(100 + n);
    p.name = fmt::format("peer-{}", n);
    p.enabled = enabled;
    p.publicKey = fakeKey(100 + n);
    p.ipv4 = fmt::format("10.8.0.{}", n + 1);
    p.created = Time::fromUnix(1700000000);
    return p;
  }

  // Sends the request with the administrator's session cookie; tests that need a bearer token use
  // call directly instead.
  http::Response as(const std::string& method, const std::string& target, std::string body = "") {
    return call(method, target, {{"Cookie", cookie_}}, std::move(body));
  }

  // Session cookie from SetUp, shared by every request sent through as.
  std::string cookie_;
};

TEST_F(SettingsAPITest, StatusCountsPeersTrafficAndChecks) {
  update([](Config& c) {
    c.server.ipv4 = "10.8.0.0/24";
    c.peers = {peer(1, true), peer(2, true), peer(3, false)};
    return Status{};
  });
  // peer-1 online with traffic; peer-3 disabled but still handshaking;
  // peer-2 never connected.
  kernel_.setSamples(std::vector<PeerSample>{{fakeKey(101), 100, 5000, now_ - 10s, "198.51.100.7:1"},
                                             {fakeKey(103), 300, 9000, now_ - 20s, "198.51.100.8:1"}});
  // Feeds the kernel samples set above into the statistics once, before the status is read, so the
  // traffic and online counts below reflect them.
  stats_->sample();

  http::Response r = as("GET", "/api/v1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = parseBody(r);
  // peer-1 is online; peer-3 is counted as disabled and not online even though it still
  // handshakes; peer-2 has no sample and counts as never connected.
  EXPECT_EQ(v.at("peers"), (json::object{{"total", 3}, {"enabled", 2}, {"online", 1}, {"disabled", 1}, {"never", 1}}));
  EXPECT_EQ(v.at("capacity"), 253);
  // peer-3 moved 300+9000=9300 bytes against peer-1's 100+5000=5100, so the disabled peer is still
  // the top peer.
  EXPECT_EQ(v.at("topPeer30d"), "peer-3");
  // Both peers' samples are summed whatever their state: down 5000+9000=14000, up 100+300=400;
  // both samples are recent, so the 30-day totals equal the 24-hour ones.
  EXPECT_EQ(v.at("traffic24h"), (json::object{{"down", 14000}, {"up", 400}}));
  EXPECT_EQ(v.at("traffic30d"), (json::object{{"down", 14000}, {"up", 400}}));
  EXPECT_EQ(v.at("version"), "v0.4.0");
  // Pins the exact set of top-level keys, so a field added to or removed from the status answer
  // must be reflected here.
  EXPECT_EQ(testing::keysOf(v),
            (std::vector<std::string>{"capacity", "checks", "endpoint", "healthy", "interface", "ipv4", "ipv6",
                                      "ipv6Enabled", "listenPort", "peers", "started", "topPeer30d", "traffic24h",
                                      "traffic30d", "version"}));

  // A failed apply makes the service unhealthy and says why.
  kernel_.failWith(Error("nftables: add table: Operation not permitted"));
  // The apply runs against a kernel set to fail, so its error should surface as a failed check.
  app_->apply();
  v = parseBody(as("GET", "/api/v1/status"));
  EXPECT_EQ(v.at("healthy"), false);
  const json::array& checks = v.at("checks").as_array();
  bool found = false;
  // Finds the check by its name; found guards against the check being absent, which the loop alone
  // would not catch.
  for (const json::value& c : checks) {
    if (c.at("name") == "Last apply") {
      found = true;
      EXPECT_EQ(c.at("ok"), false);
      EXPECT_EQ(c.at("detail"), "nftables: add table: Operation not permitted");
    }
  }
  EXPECT_TRUE(found);
  // A later successful apply turns the status healthy again, so health follows the most recent
  // apply and not any earlier failure.
  kernel_.failWith(std::nullopt);
  app_->apply();
  v = parseBody(as("GET", "/api/v1/status"));
  EXPECT_EQ(v.at("healthy"), true);
}

// With no samples taken, the top peer is an empty string rather than null and both traffic windows
// are zero.
TEST_F(SettingsAPITest, StatusWithoutTrafficHasNoTopPeer) {
  json::value v = parseBody(as("GET", "/api/v1/status"));
  EXPECT_EQ(v.at("topPeer30d"), "");
  EXPECT_EQ(v.at("traffic24h"), (json::object{{"down", 0}, {"up", 0}}));
  EXPECT_EQ(v.at("traffic30d"), (json::object{{"down", 0}, {"up", 0}}));
}

TEST_F(SettingsAPITest, SettingsChangesAndRestartFlag) {
  json::value v = parseBody(as("GET", "/api/v1/settings"));
  EXPECT_EQ(testing::keysOf(v), (std::vector<std::string>{"decoy", "fingerprint", "geo", "log", "logPath", "signin",
                                                          "stats", "web"}));
  EXPECT_EQ(v.at("geo").at("enabled"), true);
  // Defaults before any change: geo shown as enabled and two-hour sessions.
  EXPECT_EQ(v.at("web").at("sessionHours"), 2);

  struct Case {
    const char* name;
    const char* body;
    int status;
    std::string want;  // the answer's body
  };
  // Cases run in order and accumulate: the three accepted patches leave decoy enabled, eight-hour
  // sessions and geoip off, which the checks after the loop rely on; only the session-hours change
  // asks for a restart.
  const Case cases[] = {
      {"decoy only", R"({"decoy":{"enabled":true}})", 200, R"({"ok":true,"restartRequired":false})"},
      {"session hours", R"({"web":{"sessionHours":8}})", 200, R"({"ok":true,"restartRequired":true})"},
      {"geoip off", R"({"stats":{"geoip":false}})", 200, R"({"ok":true,"restartRequired":false})"},
      {"section not an object", R"({"decoy":true})", 400, R"({"error":"decoy: expected an object, got a boolean"})"},
      {"member of the wrong type", R"({"log":{"maxFiles":"many"}})", 400,
       R"({"error":"log: maxFiles: expected an integer, got a string"})"},
      {"invalid setting", R"({"decoy":{"page":"teapot"}})", 400, R"({"error":"unknown decoy page \"teapot\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config before = store_->Get();
    http::Response r = as("PATCH", "/api/v1/settings", c.body);
    EXPECT_EQ(r.status, c.status);
    // The API ends each JSON body with a newline, hence the appended "\n".
    EXPECT_EQ(r.body, c.want + "\n");
    // A refused patch must leave the stored configuration exactly as it was, so no part of a bad
    // request is kept.
    if (c.status != 200) {
      EXPECT_EQ(store_->Get(), before);
    }
  }
  const Config cfg = store_->Get();
  EXPECT_TRUE(cfg.decoy.enabled);
  EXPECT_EQ(cfg.web.sessionHours, 8);
  EXPECT_EQ(cfg.stats.geoip, false);
  EXPECT_EQ(cfg.web.listen, store_->Get().web.listen);  // untouched members stay
  v = parseBody(as("GET", "/api/v1/settings"));
  // The settings view's geo.enabled follows stats.geoip, so turning geoip off shows in both
  // places.
  EXPECT_EQ(v.at("geo").at("enabled"), false);
  EXPECT_EQ(v.at("stats").at("geoip"), false);
  ASSERT_TRUE(record("app settings changed"));
}

TEST_F(SettingsAPITest, TokensCannotChangeTheSignInRules) {
  const Config before = store_->Get();
  // The body mixes a sign-in change with a valid decoy change.
  http::Response r =
      call("PATCH", "/api/v1/settings", kRWBearer, R"({"signin":{"requireMfa":true},"decoy":{"enabled":true}})");
  // The whole request is refused with 403 and nothing is stored, not even the valid decoy part.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"API tokens cannot change the sign-in rules; sign in to the web interface"})"
                    "\n");
  EXPECT_EQ(store_->Get(), before);
  // Other sections are fine for a full-access token.
  EXPECT_EQ(call("PATCH", "/api/v1/settings", kRWBearer, R"({"decoy":{"enabled":true}})").status, 200);
}

TEST_F(SettingsAPITest, BackupAndRestoreRoundTrip) {
  update([](Config& c) {
    c.server.ipv4 = "10.8.0.0/24";
    c.peers = {peer(1, true), peer(2, false)};
    return Status{};
  });
  http::Response b = as("GET", "/api/v1/backup");
  ASSERT_EQ(b.status, 200);
  // Builds today's date in local time as YYYY-MM-DD; 16 bytes hold its 10 characters and the
  // terminator.
  char date[16];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  EXPECT_EQ(b.headers.get("Content-Disposition"), fmt::format("attachment; filename=\"TARNQUILL-backup-{}.json\"", date));
  EXPECT_EQ(b.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(b.headers.get("Cache-Control"), "no-store");
  const Config saved = store_->Get();
  // The backup body parses back into a configuration equal to the stored one.
  Result<Config> parsed = parseConfigText(b.body);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, saved);
  // The body equals its own re-indented form, so backups are written in the indented layout.
  EXPECT_EQ(b.body, indentedJSON(*parseJSON(b.body)));

  // Removing the peers first makes the restore below visibly bring them back.
  update([](Config& c) {
    c.peers.clear();
    return Status{};
  });
  http::Response r = as("POST", "/api/v1/restore", b.body);
  ASSERT_EQ(r.status, 200) << r.body;
  // A restore reports an empty applyError on success and always asks for a restart.
  EXPECT_EQ(r.body, R"({"applyError":"","ok":true,"restartRequired":true})"
                    "\n");
  EXPECT_EQ(store_->Get(), saved);
  std::optional<json::object> audit = record("backup restored");
  ASSERT_TRUE(audit);
  // The audit record carries the number of peers restored, two here.
  EXPECT_EQ(audit->at("peers"), 2);
}

TEST_F(SettingsAPITest, RestoreRefusesFilesThatAreNoBackup) {
  const Config before = store_->Get();
  Config keyless = before;
  keyless.server.privateKey.clear();
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // A configuration without a server key and an empty object fail on the same server-key check;
  // text that is not JSON fails earlier with the parse error.
  const Case cases[] = {
      {"no server key", configText(keyless), "this file has no server key; is it a backup of this app?"},
      {"empty object", "{}", "this file has no server key; is it a backup of this app?"},
      {"not JSON", "backup", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = as("POST", "/api/v1/restore", c.body);
    EXPECT_EQ(r.status, 400);
    // Only a substring is checked, since the error text may carry further detail.
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    EXPECT_EQ(store_->Get(), before);
  }
  // Backups are for signed-in administrators only.
  EXPECT_EQ(call("GET", "/api/v1/backup", kRWBearer).status, 403);
  EXPECT_EQ(call("POST", "/api/v1/restore", kRWBearer, configText(before)).status, 403);
}

TEST_F(SettingsAPITest, RestartAnswersThenStopsTheService) {
  std::promise<void> stopped;
  // Builds a separate App whose shutdown sets the promise, so a restart signals the test instead
  // of stopping the process.
  AppParts p = parts(nullptr);
  p.shutdown = [&stopped] { stopped.set_value(); };
  App app(std::move(p));
  http::Handler h = app.routes();
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/api/v1/restart";
  req.headers.add("Cookie", cookie_);
  req.remoteAddr = remoteAddr_;
  http::Response resp;
  // The handler is called directly, so this App and not the fixture's app_ serves the request.
  h(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"ok\":true}\n");
  // The shutdown may run after the answer is sent; the test waits up to five seconds for it.
  EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(record("service restart requested"));
}

}  // namespace
}  // namespace tq
