// Geo: lookups from small databases written at test time, and the
// download and maintenance steps against a local HTTPS server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <tuple>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "logging/log.h"
#include "monitor/geo.h"
#include "support/https_fixture.h"
#include "support/mmdb_fixtures.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::gzipped;
using testing::HttpsFileServer;
using testing::writeMMDB;

// Seconds in a day; the maintenance tests set file ages in whole days, counted back from kNewYear.
constexpr int64_t kDay = 86400;

// 2026-01-01T00:30:00Z: the current month is 2026-01, the one before 2025-12.
const Time kNewYear = Time::fromUnix(1767227400);

// The databases every test starts from. 10.0.0.0/8 and 100.64.0.0/10 are
// in them too, so a lookup that asked the databases before recognising
// local ranges would show.
const std::vector<std::string> kCountryRows = {
    "203.0.113.0/24=NL:Netherlands", "198.51.100.0/24=FR:France", "2001:db8::/32=DE:Germany",
    "10.0.0.0/8=US:United States",   "100.64.0.0/10=US:United States",
};
const std::vector<std::string> kAsnRows = {
    "203.0.113.0/24=64500:Example Net",
    "2001:db8::/32=64501:Documentation Net",
    "10.0.0.0/8=64502:Private Net",
};

// Builds an expected GeoInfo in field order country, country name, ASN, network; info("", "", 0,
// "Local network") is what every local range answers.
GeoInfo info(std::string country, std::string name, uint32_t asn, std::string network) {
  GeoInfo g;
  g.country = std::move(country);
  g.countryName = std::move(name);
  g.asn = asn;
  g.network = std::move(network);
  return g;
}

// Renders an optional GeoInfo as text, so a failed EXPECT_EQ prints readable values, for example
// "{NL Netherlands 64500 Example Net}", or "none" for nullopt.
std::string show(const std::optional<GeoInfo>& g) {
  if (!g) return "none";
  return fmt::format("{{{} {} {} {}}}", g->country, g->countryName, g->asn, g->network);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream truncates, writes and is closed at the end of this statement, so the file
// is complete before the caller's next step.
void spill(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The bytes of a database with these rows; each distinct one is written
// once per run, as the writer takes a while to start.
std::string mmdbBytes(std::string_view kind, const std::vector<std::string>& rows) {
  // The lock is held across the whole write, not just the map access, so two callers with the same
  // rows never run the writer twice.
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  // The key is the kind followed by each row on its own line, so the same rows in another order
  // count as a different database and are written again.
  std::string key(kind);
  for (const auto& r : rows) key += "\n" + r;
  std::lock_guard l(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Each write gets a fresh temporary folder that is removed right after; only the bytes outlive
  // it.
  char tmpl[] = "/tmp/tq-geo-mmdb-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  const std::string path = std::string(tmpl) + "/db.mmdb";
  std::string data;
  if (writeMMDB(path, kind, rows)) data = slurp(path);
  fs::remove_all(tmpl);
  // Failures are not cached: an empty result is returned, and the next call with the same rows
  // tries the writer again.
  if (!data.empty()) cache[key] = data;
  return data;
}

// Sets both access and modification time to `seconds` before `now`; a negative value puts the file
// in the future, as in the "modified in the future" case.
void setAge(const std::string& path, const Time& now, int64_t seconds) {
  const timespec t{static_cast<time_t>(now.unixSeconds() - seconds), 0};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each test gets its own temporary folder holding both database paths, the CA file the server
// writes and the JSON log, so tests can read back the log records and see any files left behind.
class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-geo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    country_ = dir_ + "/geo-country.mmdb";
    asn_ = dir_ + "/geo-asn.mmdb";
    // Logging goes to a JSON-lines file in the test folder, which logged() parses back.
    auto log = setupLogging(dir_ + "/TARNQUILL.jsonl", "info", 10, 2);
    ASSERT_TRUE(log) << log.error().message();
    log_ = *log;
  }
  // The server is stopped and logging is sent back to stderr before the folder, and the log file
  // in it, are removed.
  void TearDown() override {
    server_.stop();
    useStderrLogging();
    setLogLevel(kLevelInfo);
    fs::remove_all(dir_);
  }

  // Writes the standard country and ASN databases to the exact paths Geo opens, asserting that the
  // writer produced bytes for each.
  void writeDatabases() {
    for (const auto& [path, kind, rows] : {std::tuple{country_, "country", kCountryRows}, {asn_, "asn", kAsnRows}}) {
      const std::string data = mmdbBytes(kind, rows);
      ASSERT_FALSE(data.empty()) << kind;
      spill(path, data);
    }
  }

  // A database as the server hands it out.
  static std::string servedDatabase(std::string_view kind, const std::vector<std::string>& rows) {
    // Served files are gzipped, matching the ".mmdb.gz" names in path().
    const std::string data = mmdbBytes(kind, rows);
    EXPECT_FALSE(data.empty()) << kind;
    return gzipped(data);
  }

  // The server writes its CA certificate to the same path that options() gives Geo as caFile, so
  // Geo trusts this server.
  void startServer() { server_.start(dir_ + "/ca.pem"); }

  // Downloads go to the test server; without one, to a closed local port.
  GeoOptions options(Time now = kNewYear) {
    GeoOptions o;
    // Nothing listens on port 1, so without the test server a download fails quickly with a
    // connection error.
    o.downloadBase = server_.running() ? server_.base() : "https://127.0.0.1:1";
    o.caFile = dir_ + "/ca.pem";
    // A fixed clock: both the month Geo asks for and the file ages maintain() checks come from
    // this value, not the wall clock.
    o.clock = [now] { return now; };
    return o;
  }

  static std::string path(std::string_view db, std::string_view month) {
    // For example path("country", "2026-01") gives "/free/dbip-country-lite-2026-01.mmdb.gz".
    return fmt::format("/free/dbip-{}-lite-{}.mmdb.gz", db, month);
  }

  // The records of the log with the given message.
  std::vector<json::object> logged(std::string_view msg) const {
    std::vector<json::object> out;
    std::istringstream in(slurp(dir_ + "/TARNQUILL.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // A line that is not a JSON object throws here and fails the test.
      json::object rec = json::parse(line).as_object();
      if (rec.at("msg").as_string() == msg) out.push_back(std::move(rec));
    }
    return out;
  }

  // Files left in the folder whose names start with ".geo-".
  std::vector<std::string> leftovers() const {
    // The tests expect this list to be empty after every download, successful or not; a file with
    // this prefix means a temporary file was left behind.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".geo-")) out.push_back(e.path().filename());
    }
    return out;
  }

  std::string dir_, country_, asn_;
  std::shared_ptr<rotatingWriter> log_;
  HttpsFileServer server_;
};

// ---- Lookup ------------------------------------------------------------

TEST_F(GeoTest, LookupLocalRangesAlwaysAndDatabasesOnlyWhenOn) {
  // Three instances: databases present with the feature on, the same folder with it off, and the
  // feature on over an empty folder.
  writeDatabases();
  Geo withDBs(dir_, true);
  Geo off(dir_, false);
  const std::string empty = dir_ + "/empty";
  fs::create_directory(empty);
  Geo noDBs(empty, true);

  const GeoInfo local = info("", "", 0, "Local network");
  const GeoInfo nl = info("NL", "Netherlands", 64500, "Example Net");
  const GeoInfo de = info("DE", "Germany", 64501, "Documentation Net");
  // France is only in the country database, so the ASN is 0 and the network empty.
  const GeoInfo fr = info("FR", "France", 0, "");  // only in the country database
  struct Case {
    const char* endpoint;
    std::optional<GeoInfo> known;  // with databases and the feature on
    bool isLocal;
  };
  const Case cases[] = {
      // Local ranges, with and without ports, both families.
      {"192.168.1.20:51820", local, true},
      {"[fd00::2]:51820", local, true},
      {"100.64.3.4:1234", local, true},
      {"100.127.255.255", local, true},
      {"127.0.0.1", local, true},
      {"10.1.2.3:5", local, true},
      {"172.16.0.1", local, true},
      {"172.31.255.255:1", local, true},
      {"169.254.10.20:51820", local, true},
      {"0.0.0.0", local, true},
      {"[::]:51820", local, true},
      {"::1", local, true},
      {"[fe80::1%wg0]:51820", local, true},
      {"fe80::1%eth0", local, true},
      {"fc00::1", local, true},
      {"[::ffff:192.168.0.1]:51820", local, true},
      // Just outside the local ranges.
      {"172.32.0.1:51820", std::nullopt, false},
      {"100.128.0.1:51820", std::nullopt, false},
      {"192.0.2.1:51820", std::nullopt, false},  // public, in neither database
      // Public addresses the databases know, in every spelling.
      {"203.0.113.9:51820", nl, false},
      {"203.0.113.9", nl, false},
      {"::ffff:203.0.113.9", nl, false},
      {"[::ffff:203.0.113.9]:51820", nl, false},
      {"[2001:db8::5]:51820", de, false},
      {"2001:db8:ffff::1", de, false},
      {"[2001:db8::5%eth0]:51820", de, false},
      {"198.51.100.7:51820", fr, false},
      // No address at all.
      {"vpn.example.com:51820", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"", std::nullopt, false},
      {"203.0.113.9:51820:1", std::nullopt, false},
      {"[203.0.113.9:51820", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(show(withDBs.Lookup(c.endpoint)), show(c.known));
    // With the feature off or no databases, only the local ranges answer; everything else is
    // nullopt.
    const std::optional<GeoInfo> localOnly = c.isLocal ? std::optional(local) : std::nullopt;
    EXPECT_EQ(show(off.Lookup(c.endpoint)), show(localOnly)) << "feature off";
    EXPECT_EQ(show(noDBs.Lookup(c.endpoint)), show(localOnly)) << "no databases";
  }
}

TEST_F(GeoTest, OpenSkipsMissingFilesQuietlyAndWarnsAboutUnreadableOnes) {
  {
    // The inner scope destroys this instance before the files are written; a missing file is
    // skipped without a warning.
    Geo geo(dir_, true);  // nothing on disk
    EXPECT_EQ(geo.Lookup("203.0.113.9:51820"), std::nullopt);
  }
  EXPECT_TRUE(logged("geo database unreadable").empty());

  spill(asn_, mmdbBytes("asn", kAsnRows));
  // Only the country file is corrupt; the ASN file is valid.
  spill(country_, "this is not a MaxMind DB file\n");
  Geo geo(dir_, true);
  // The readable database still answers.
  EXPECT_EQ(geo.Lookup("203.0.113.9:51820"), info("", "", 64500, "Example Net"));
  const auto warnings = logged("geo database unreadable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("level").as_string(), "WARN");
  EXPECT_EQ(warnings[0].at("file").as_string(), country_);
  EXPECT_FALSE(warnings[0].at("err").as_string().empty());

  // Once the file is fixed, the next open picks it up.
  spill(country_, mmdbBytes("country", kCountryRows));
  // open() reads both files again; the warning count stays at one because this open succeeds.
  geo.open();
  EXPECT_EQ(geo.Lookup("203.0.113.9:51820"), info("NL", "Netherlands", 64500, "Example Net"));
  EXPECT_EQ(logged("geo database unreadable").size(), 1u);

  // After Close the databases give nothing, but local ranges still answer, since that check needs
  // no database.
  geo.Close();
  EXPECT_EQ(geo.Lookup("203.0.113.9:51820"), std::nullopt);
  EXPECT_EQ(geo.Lookup("10.0.0.1:51820"), info("", "", 0, "Local network"));
}

// ---- Download ----------------------------------------------------------

TEST_F(GeoTest, DownloadTriesThisMonthThenTheOneBefore) {
  startServer();
  // One database served for every published month; only which months the server offers changes
  // from case to case.
  const std::string db = servedDatabase("country", {"203.0.113.0/24=BE:Belgium"});
  struct Case {
    const char* name;
    Time now;
    std::vector<std::string> published;  // months the server has
    std::vector<std::string> wantRequests;
  };
  const Case cases[] = {
      {"new year, not yet published", kNewYear, {"2025-12"}, {"2026-01", "2025-12"}},
      {"mid-month, published", Time::fromUnix(1773576000) /* 2026-03-15T12:00Z */, {"2026-03", "2026-02"},
       {"2026-03"}},
      {"last second of February", Time::fromUnix(1772323199) /* 2026-02-28T23:59:59Z */, {"2026-01"},
       {"2026-02", "2026-01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a country file and with no answers or requests left from the case
    // before.
    fs::remove(country_);
    server_.clearAnswers();
    server_.clearRequests();
    for (const auto& m : c.published) server_.answer(path("country", m), {200, db});
    Geo geo(dir_, true, options(c.now));

    // download() only fetches the file; the test calls open() before the lookup reads it.
    ASSERT_TRUE(geo.download("country"));
    std::vector<std::string> want;
    for (const auto& m : c.wantRequests) want.push_back(path("country", m));
    EXPECT_EQ(server_.requests(), want);
    geo.open();
    EXPECT_EQ(geo.Lookup("203.0.113.9"), info("BE", "Belgium", 0, ""));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(GeoTest, FailedDownloadsKeepTheOldFile) {
  startServer();
  writeDatabases();
  const std::string before = slurp(country_);
  const std::string db = servedDatabase("country", {"203.0.113.0/24=BE:Belgium"});
  // The first half of a valid gzip stream, so decompression fails partway.
  const std::string truncated = db.substr(0, db.size() / 2);
  struct Case {
    const char* name;
    std::optional<HttpsFileServer::Answer> answer;  // for both months; none: 404
    std::string wantErr;                             // the error starts with it
  };
  // The URL of the previous month's file, the last one tried; a failure after both months reports
  // it, as in ".../dbip-country-lite-2025-12.mmdb.gz: HTTP 404".
  const std::string last = server_.base() + path("country", "2025-12");
  // Only the start of each error is checked: the URL and status for HTTP failures, a fixed prefix
  // for decompression and validation failures.
  const Case cases[] = {
      {"404 for both months", std::nullopt, last + ": HTTP 404"},
      {"other status", HttpsFileServer::Answer{503, db}, last + ": HTTP 503"},
      {"not gzip", HttpsFileServer::Answer{200, "MMDB? no, plain text"}, "gzip: "},
      {"gzip cut short", HttpsFileServer::Answer{200, truncated}, "gzip: "},
      {"empty body", HttpsFileServer::Answer{200, ""}, "gzip: "},
      {"not a database", HttpsFileServer::Answer{200, gzipped(std::string(4096, 'x'))},
       "downloaded file is not a valid database: "},
  };
  Geo geo(dir_, true, options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearAnswers();
    if (c.answer) {
      server_.answer(path("country", "2026-01"), *c.answer);
      server_.answer(path("country", "2025-12"), *c.answer);
    }
    tq::Status s = geo.download("country");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.wantErr)) << s.error().message();
    // Every failure leaves the existing database byte for byte as it was and no temporary file
    // behind.
    EXPECT_EQ(slurp(country_), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(GeoTest, FetchTrustsOnlyVerifiedHTTPS) {
  startServer();
  const std::string db = servedDatabase("country", {"203.0.113.0/24=BE:Belgium"});
  server_.answer(path("country", "2026-01"), {200, db});

  GeoOptions systemCAs = options();
  // With caFile cleared, the system CAs are used, and the test server's certificate does not
  // verify against them.
  systemCAs.caFile.clear();  // the test certificate is not among them
  Geo untrusted(dir_, true, systemCAs);
  EXPECT_FALSE(untrusted.fetch(server_.base() + path("country", "2026-01"), country_));

  Geo trusted(dir_, true, options());
  // A plain http URL is refused even with the right CA, so no request reaches the server.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port()) + path("country", "2026-01");
  EXPECT_FALSE(trusted.fetch(plain, country_));
  EXPECT_FALSE(fs::exists(country_));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(server_.requests().size(), 0u);  // neither got as far as a request

  // Verified HTTPS with the test CA succeeds and writes the destination file.
  ASSERT_TRUE(trusted.fetch(server_.base() + path("country", "2026-01"), country_));
  EXPECT_TRUE(fs::exists(country_));
}

// ---- Maintenance -------------------------------------------------------

TEST_F(GeoTest, MaintainRefreshesFilesFrom32DaysOn) {
  startServer();
  server_.answer(path("country", "2026-01"), {200, servedDatabase("country", {"203.0.113.0/24=BE:Belgium"})});
  server_.answer(path("asn", "2026-01"), {200, servedDatabase("asn", {"203.0.113.0/24=64999:New Net"})});
  const GeoInfo oldInfo = info("NL", "Netherlands", 64500, "Example Net");
  const GeoInfo newInfo = info("BE", "Belgium", 64999, "New Net");
  struct Case {
    const char* name;
    std::optional<int64_t> age;  // of both files; none: missing
    bool wantDownload;
  };
  // The boundary sits at exactly 32 days: one second less is left alone. A missing file is always
  // fetched, and a file dated in the future is not.
  const Case cases[] = {
      {"31 days old", 31 * kDay, false},
      {"a second short of 32 days", 32 * kDay - 1, false},
      {"32 days old", 32 * kDay, true},
      {"a year old", 365 * kDay, true},
      {"missing", std::nullopt, true},
      {"modified in the future", -kDay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(country_);
    fs::remove(asn_);
    if (c.age) {
      writeDatabases();
      setAge(country_, kNewYear, *c.age);
      setAge(asn_, kNewYear, *c.age);
    }
    server_.clearRequests();
    // The log file grows across cases, so only records added after this count belong to this case.
    const std::size_t infosBefore = logged("geo database updated").size();
    Geo geo(dir_, true, options());

    geo.maintain();
    if (c.wantDownload) {
      // Both databases are fetched in one pass, country first, each from the current month on its
      // first try.
      EXPECT_EQ(server_.requests(), (std::vector<std::string>{path("country", "2026-01"), path("asn", "2026-01")}));
      // Reopened at once: lookups see the new files.
      EXPECT_EQ(geo.Lookup("203.0.113.9:51820"), newInfo);
      const auto infos = logged("geo database updated");
      ASSERT_EQ(infos.size(), infosBefore + 2);
      EXPECT_EQ(infos[infosBefore].at("db").as_string(), "country");
      EXPECT_EQ(infos[infosBefore + 1].at("db").as_string(), "asn");
    } else {
      EXPECT_TRUE(server_.requests().empty());
      EXPECT_EQ(geo.Lookup("203.0.113.9:51820"), oldInfo);
    }
  }
}

TEST_F(GeoTest, MaintainWarnsPerDatabaseAndKeepsServingOldFilesWhenDownloadsFail) {
  // No answers are registered, so every request gets 404: two months for each of two databases
  // gives the four requests checked at the end.
  startServer();  // answers 404 to everything
  writeDatabases();
  setAge(country_, kNewYear, 40 * kDay);
  setAge(asn_, kNewYear, 40 * kDay);
  Geo geo(dir_, true, options());

  geo.maintain();
  const auto warnings = logged("geo database download failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].at("db").as_string(), "country");
  // Each warning names the previous month's URL, the last one tried for that database.
  EXPECT_EQ(warnings[0].at("err").as_string(), server_.base() + path("country", "2025-12") + ": HTTP 404");
  EXPECT_EQ(warnings[1].at("db").as_string(), "asn");
  EXPECT_EQ(warnings[1].at("err").as_string(), server_.base() + path("asn", "2025-12") + ": HTTP 404");
  EXPECT_TRUE(logged("geo database updated").empty());
  EXPECT_EQ(geo.Lookup("203.0.113.9:51820"), info("NL", "Netherlands", 64500, "Example Net"));
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(GeoTest, SwitchingOffDropsReadersAndDeletesBothFiles) {
  writeDatabases();
  // Only the country file is aged; Status().updated reports that file's modification time.
  setAge(country_, kNewYear, 3 * kDay);
  Geo geo(dir_, true, options());
  ASSERT_EQ(geo.Status().updated, Time::fromUnix(kNewYear.unixSeconds() - 3 * kDay));
  EXPECT_TRUE(geo.Status().enabled);

  // Switching off by itself deletes nothing here; the following maintain() pass removes both
  // files.
  geo.setEnabled(false);
  geo.maintain();
  EXPECT_FALSE(fs::exists(country_));
  EXPECT_FALSE(fs::exists(asn_));
  const GeoStatus st = geo.Status();
  EXPECT_FALSE(st.enabled);
  // With no files left there is no update time to report.
  EXPECT_EQ(st.updated, std::nullopt);

  // The readers went with the files: switching on again finds nothing
  // until the next pass has downloaded them.
  geo.setEnabled(true);
  EXPECT_EQ(geo.Lookup("203.0.113.9:51820"), std::nullopt);
  EXPECT_EQ(geo.Lookup("192.168.1.20:51820"), info("", "", 0, "Local network"));
}

// ---- The loop ----------------------------------------------------------

// Polls cond for up to 20 seconds.
template <class F>
bool eventually(F cond) {
  // 400 polls 50 ms apart come to 20 seconds, with one last check after the final sleep.
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST_F(GeoTest, RunPassesAtStartAndOnEverySwitchUntilStopped) {
  startServer();
  server_.answer(path("country", "2026-01"), {200, servedDatabase("country", {"203.0.113.0/24=BE:Belgium"})});
  server_.answer(path("asn", "2026-01"), {200, servedDatabase("asn", {"203.0.113.0/24=64999:New Net"})});
  Geo geo(dir_, true, options());
  StopSignal stop;
  // Run blocks until stop is raised, so it runs on its own thread while the test drives setEnabled
  // from this one.
  auto running = std::async(std::launch::async, [&] { geo.Run(stop); });

  // The pass at start downloads both.
  ASSERT_TRUE(eventually([&] { return geo.Lookup("203.0.113.9:51820").has_value(); }));
  EXPECT_TRUE(fs::exists(asn_));

  // Switching off wakes the loop, which deletes them.
  geo.setEnabled(false);
  ASSERT_TRUE(eventually([&] { return !fs::exists(country_) && !fs::exists(asn_); }));

  // Switching on again fetches them again.
  server_.clearRequests();
  geo.setEnabled(true);
  ASSERT_TRUE(eventually([&] { return fs::exists(country_) && fs::exists(asn_); }));
  ASSERT_TRUE(eventually([&] { return geo.Lookup("203.0.113.9:51820") == info("BE", "Belgium", 64999, "New Net"); }));
  // Exactly one request per database, both for the current month, which the server has.
  EXPECT_EQ(server_.requests().size(), 2u);

  stop.raise();
  // Close() is called only after Run has returned.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  geo.Close();
}

TEST_F(GeoTest, RunAbandonsADownloadWhenStopped) {
  startServer();
  // Requests are accepted but not answered, so the first download hangs until it is abandoned.
  server_.hold(true);  // requests arrive but are never answered
  Geo geo(dir_, true, options());
  StopSignal stop;
  auto running = std::async(std::launch::async, [&] { geo.Run(stop); });
  // Waiting for a request to arrive ensures Run is in the middle of a download when stop is
  // raised.
  ASSERT_TRUE(eventually([&] { return !server_.requests().empty(); }));

  stop.raise();
  // Run must return within 10 seconds even though the request it sent is still pending.
  EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
  // Releasing the held requests lets the server finish before the test ends; wait() then joins the
  // loop's thread.
  server_.hold(false);
  running.wait();
  // An abandoned download leaves neither a database file nor a temporary file behind.
  EXPECT_FALSE(fs::exists(country_));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tq
