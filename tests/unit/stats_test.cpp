// The traffic sampler, its retention, the queries over its data and the
// latency prober, driven through a fake kernel and a settable clock.
#include "monitor/stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <stdlib.h>
#include <sys/stat.h>

#include "logging/log.h"
#include "support/config_fixtures.h"
#include "support/fake_kernel.h"
#include "support/scoped_tz.h"
#include "util/fs.h"
#include "util/json.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::fakeID;
using testing::fakeKey;
using testing::ScopedTZ;

Time at(std::string_view text) { return *Time::parseRFC3339(text); }

const std::string kA = fakeID(1);  // key, "always"
const std::string kB = fakeID(2);  // key, "active"
const std::string kC = fakeID(3);  // no key yet

// Each test gets a fresh temporary directory holding the config store, a JSON-lines log and the
// stats file. Stats reads the time through a lambda that returns now_, so tests move the clock by
// assigning now_.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in tmpl in place, so dir_ is copied from it afterwards.
    char tmpl[] = "/tmp/tq-stats-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = openStore(dir_ + "/config.json");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    Status updated = store_->Update([](Config& c) {
      c.server.interface = "wg0";
      c.server.ipv4 = "10.8.0.0/24";
      // Only A and B have keys that samples can name; C's empty key matches no sample.
      c.peers = {peer(kA, 1, "10.8.0.2", "always"), peer(kB, 2, "10.8.0.3", "active"), peer(kC, 0, "10.8.0.4", "")};
      return Status{};
    });
    ASSERT_TRUE(updated) << updated.error().message();
    // Logging goes to a file in dir_, which messages() and count() read back.
    auto w = setupLogging(dir_ + "/TARNQUILL.jsonl", "debug", 10, 2);
    ASSERT_TRUE(w) << w.error().message();
    log_ = *w;
    reopen();
  }

  void TearDown() override {
    // Stats is released before logging returns to stderr and before the directory holding its file
    // is removed.
    stats_.reset();
    useStderrLogging();
    std::filesystem::remove_all(dir_);
  }

  static Peer peer(const std::string& id, uint32_t key, std::string ipv4, std::string latency) {
    Peer p;
    p.id = id;
    p.name = "peer-" + id.substr(0, 8);
    p.enabled = true;
    // Key 0 leaves publicKey empty.
    p.publicKey = key != 0 ? fakeKey(key) : "";
    p.ipv4 = std::move(ipv4);
    p.latencyCheck = std::move(latency);
    p.created = Time::fromUnix(1700000000);
    return p;
  }

  void reopen() {
    // The old instance is destroyed before the new one reads the file.
    stats_.reset();
    // The lambda captures this, so the clock follows every later change to now_.
    auto s = Stats::open(dir_ + "/stats.json", *store_, kernel_, [this] { return now_; });
    ASSERT_TRUE(s) << s.error().message();
    stats_ = std::move(*s);
  }

  // One sampling pass at now_ with the kernel listing these peers.
  void sampleWith(std::vector<PeerSample> samples) {
    kernel_.setSamples(std::move(samples));
    stats_->sample();
  }

  // The kernel's view of peer A (key 1) with a fresh handshake.
  PeerSample a(int64_t rx, int64_t tx, std::string endpoint = "198.51.100.7:51820") const {
    return PeerSample{fakeKey(1), rx, tx, now_ - 10s, std::move(endpoint)};
  }

  peerStats of(const std::string& id) const {
    // Returns a copy taken from a snapshot; an id without statistics gives default values, which
    // tests compare as zeros.
    statsFile f = stats_->snapshot();
    auto it = f.peers.find(id);
    return it == f.peers.end() ? peerStats{} : it->second;
  }

  bool hasStats(const std::string& id) const { return stats_->snapshot().peers.contains(id); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/TARNQUILL.jsonl");
    for (std::string line; std::getline(in, line);) {
      Result<boost::json::value> v = parseJSON(line);
      // Lines that are not JSON objects are skipped; each object must carry a "msg" string.
      if (v && v->is_object()) out.emplace_back(v->as_object().at("msg").as_string());
    }
    return out;
  }

  int count(std::string_view msg) const {
    int n = 0;
    // Counts exact matches only.
    for (const std::string& m : messages()) n += m == msg;
    return n;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<rotatingWriter> log_;
  testing::FakeKernel kernel_;
  // A fixed start instant that tests move forward by assigning now_.
  Time now_ = at("2026-06-10T12:34:56Z");
  std::unique_ptr<Stats> stats_;
};

// ---- Increments, totals and buckets ---------------------------------------

TEST_F(StatsTest, FirstSampleCountsTheWholeCountersThenOnlyIncrements) {
  // With no baseline yet, the first sample adds its whole raw counters, 5000 and 3000, to the
  // totals and to one hourly and one daily bucket.
  sampleWith({a(5000, 3000)});
  peerStats p = of(kA);
  EXPECT_EQ(p.totalRx, 5000);
  EXPECT_EQ(p.totalTx, 3000);
  EXPECT_EQ(p.hourly, (std::vector<bucket>{{hourStart(now_), 5000, 3000}}));
  EXPECT_EQ(p.daily, (std::vector<bucket>{{dayStart(now_), 5000, 3000}}));

  now_ = now_ + 30s;
  // Thirty seconds later, in the same hour, the increments 1000 and 500 raise the same bucket to
  // 6000 and 3500.
  sampleWith({a(6000, 3500)});
  p = of(kA);
  EXPECT_EQ(p.totalRx, 6000);
  EXPECT_EQ(p.totalTx, 3500);
  EXPECT_EQ(p.hourly, (std::vector<bucket>{{hourStart(now_), 6000, 3500}}));

  // Next hour: a new bucket at the end.
  now_ = at("2026-06-10T13:00:05Z");
  sampleWith({a(6100, 3500)});
  p = of(kA);
  ASSERT_EQ(p.hourly.size(), 2u);
  // The new hour's bucket holds only the 100-byte increment, while the day bucket still sums
  // everything: 6100.
  EXPECT_EQ(p.hourly[1], (bucket{hourStart(now_), 100, 0}));
  EXPECT_EQ(p.daily.size(), 1u);
  EXPECT_EQ(p.daily[0].rx, 6100);
}

TEST_F(StatsTest, CountersGoingBackwardsCountBothRawCounters) {
  // When rx falls from 10000 to 200, the sample counts as a restart for both counters: totals add
  // 200 rx and all 900 tx, giving 10200 and 1400.
  sampleWith({a(10000, 500)});
  sampleWith({a(200, 900)});  // rx restarted, tx did not
  peerStats p = of(kA);
  EXPECT_EQ(p.totalRx, 10200);
  EXPECT_EQ(p.totalTx, 1400);  // 500 + 900, not 500 + 400
  EXPECT_EQ(p.lastRx, 200);
  EXPECT_EQ(p.lastTx, 900);
}

TEST_F(StatsTest, SamplesOfUnknownKeysAreSkipped) {
  // Key 99 belongs to no configured peer, so only A gets an entry.
  sampleWith({PeerSample{fakeKey(99), 1, 1, now_, "203.0.113.1:1"}, a(1, 2)});
  statsFile f = stats_->snapshot();
  EXPECT_EQ(f.peers.size(), 1u);
  EXPECT_TRUE(f.peers.contains(kA));
}

TEST_F(StatsTest, EmptyValuesNeverEraseStoredOnes) {
  sampleWith({a(1, 1)});
  const Time hs = of(kA).lastHandshake;
  // A zero handshake and an empty endpoint leave the stored values in place.
  sampleWith({PeerSample{fakeKey(1), 1, 1, Time{}, ""}});
  EXPECT_EQ(of(kA).lastHandshake, hs);
  EXPECT_EQ(of(kA).endpoint, "198.51.100.7:51820");
}

// ---- Sessions ---------------------------------------------------------------

TEST_F(StatsTest, ActiveSamplesOpenOneSessionWithTheHandshakeAsStart) {
  const Time hs = now_ - 10s;
  // The session starts at this sample's handshake, 10 s before now_; it ends at the latest active
  // sample and sums the bytes counted while open, 1000 and then 500 more.
  sampleWith({a(1000, 2000)});
  now_ = now_ + 30s;
  sampleWith({a(1500, 2600)});
  std::vector<connSession> s = of(kA).sessions;
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].open);
  EXPECT_EQ(s[0].start, hs);
  EXPECT_EQ(s[0].end, now_);
  EXPECT_EQ(s[0].rx, 1500);
  EXPECT_EQ(s[0].tx, 2600);
  EXPECT_EQ(s[0].endpoint, "198.51.100.7:51820");
}

TEST_F(StatsTest, HandshakeAgeDecidesActivity) {
  // 2:59 old: still connected; exactly 3:00 old: not.
  sampleWith({PeerSample{fakeKey(1), 100, 100, now_ - 179s, "198.51.100.7:1"}});
  ASSERT_EQ(of(kA).sessions.size(), 1u);
  EXPECT_TRUE(of(kA).sessions[0].open);
  sampleWith({PeerSample{fakeKey(1), 300, 300, now_ - 180s, "198.51.100.7:1"}});
  std::vector<connSession> s = of(kA).sessions;
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].open);
  // The inactive sample's bytes count in the totals, not in the session.
  EXPECT_EQ(s[0].rx, 100);
  EXPECT_EQ(of(kA).totalRx, 300);
  // A closed session is never reopened.
  sampleWith({PeerSample{fakeKey(1), 400, 400, now_, "198.51.100.7:1"}});
  s = of(kA).sessions;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].open);
  EXPECT_TRUE(s[1].open);
  // The new session holds only the active sample's increment, 300 to 400.
  EXPECT_EQ(s[1].rx, 100);
}

TEST_F(StatsTest, HandshakeInTheFutureStartsTheSessionNow) {
  // A handshake 5 s ahead of the clock is clamped, so the session starts at now_.
  sampleWith({PeerSample{fakeKey(1), 1, 1, now_ + 5s, "198.51.100.7:1"}});
  ASSERT_EQ(of(kA).sessions.size(), 1u);
  EXPECT_EQ(of(kA).sessions[0].start, now_);
}

TEST_F(StatsTest, RoamingToAnotherHostStartsANewSessionWithItsLocation) {
  // With a Geo set, a session's location is looked up when the session opens.
  Geo geo(dir_, true);
  stats_->setGeo(&geo);
  sampleWith({a(1, 1, "198.51.100.7:51820")});
  sampleWith({a(2, 2, "198.51.100.7:40000")});  // same host, new port: same session
  sampleWith({a(3, 3, "")});                    // no endpoint: same session, endpoint kept
  std::vector<connSession> s = of(kA).sessions;
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].endpoint, "198.51.100.7:40000");
  EXPECT_FALSE(s[0].geo.has_value());  // no database, public address

  // A different host closes the session and opens another whose location is looked up. This
  // private IPv6 address is labelled "Local network", and the new session holds only the increment
  // from 3 to 4.
  sampleWith({a(4, 4, "[fd00::5]:51820")});
  s = of(kA).sessions;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].open);
  EXPECT_EQ(s[0].rx, 3);
  EXPECT_TRUE(s[1].open);
  EXPECT_EQ(s[1].endpoint, "[fd00::5]:51820");
  EXPECT_EQ(s[1].geo, (GeoInfo{"", "", 0, "Local network"}));
  EXPECT_EQ(s[1].rx, 1);
  // geo is a local object, so Stats is detached from it before the test ends.
  stats_->setGeo(nullptr);
}

TEST_F(StatsTest, TheThousandAndFirstSessionDropsTheOldest) {
  // Alternate active and inactive samples: every active one opens a session.
  for (int i = 0; i < 1001; ++i) {
    now_ = now_ + 1s;
    // Counters climb by one per sample, so no sample looks like a restart; the hour-old handshake
    // in the second sample closes the session the first one opened.
    sampleWith({PeerSample{fakeKey(1), i * 2 + 1, 0, now_, fmt::format("198.51.100.7:{}", i)}});
    sampleWith({PeerSample{fakeKey(1), i * 2 + 2, 0, now_ - 1h, ""}});
  }
  std::vector<connSession> s = of(kA).sessions;
  // 1001 sessions were opened; the cap of 1000 dropped the oldest, the one with port 0.
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(s.front().endpoint, "198.51.100.7:1");
  EXPECT_EQ(s.back().endpoint, "198.51.100.7:1000");
}

TEST_F(StatsTest, RemovedPeerLosesItsStatsAndDisabledPeerKeepsThemClosed) {
  sampleWith({a(10, 10), PeerSample{fakeKey(2), 5, 5, now_, "198.51.100.9:1"}});
  ASSERT_TRUE(of(kA).sessions.back().open);
  ASSERT_TRUE(hasStats(kB));
  ASSERT_TRUE(store_->Update([](Config& c) {
    c.peers.erase(c.peers.begin() + 1);  // B removed
    c.peers[0].enabled = false;          // A disabled: the kernel no longer lists it
    return Status{};
  }));
  // An empty pass after the change drops B's statistics. A is disabled and no longer listed, so it
  // keeps its totals and has its open session closed.
  sampleWith({});
  EXPECT_FALSE(hasStats(kB));
  ASSERT_TRUE(hasStats(kA));
  EXPECT_FALSE(of(kA).sessions.back().open);
  EXPECT_EQ(of(kA).totalRx, 10);
}

TEST_F(StatsTest, FailedSampleChangesNothing) {
  sampleWith({a(10, 10)});
  ASSERT_TRUE(store_->Update([](Config& c) {
    c.peers.clear();
    return Status{};
  }));
  now_ = now_ + 48h;
  // With A gone from the config and 48 hours passed, a normal pass would change the stored data; a
  // failed kernel read leaves it as it was and logs one message.
  kernel_.setSamples(std::unexpected(Error("read wg0: no such device")));
  const statsFile before = stats_->snapshot();
  stats_->sample();
  EXPECT_EQ(stats_->snapshot(), before);
  EXPECT_EQ(count("stats sample failed"), 1);
}

TEST_F(StatsTest, ForgetResetsBaselinesAndEndpointOnly) {
  sampleWith({a(5000, 6000)});
  // Forget clears the counter baselines and the endpoint but keeps the totals and the handshake.
  stats_->Forget(kA);
  peerStats p = of(kA);
  EXPECT_EQ(p.lastRx, 0);
  EXPECT_EQ(p.lastTx, 0);
  EXPECT_EQ(p.endpoint, "");
  EXPECT_EQ(p.totalRx, 5000);
  EXPECT_FALSE(p.lastHandshake.isZero());
  PeerSummary sum = stats_->Summary(kA);
  EXPECT_EQ(sum.endpoint, "");
  EXPECT_FALSE(sum.location.has_value());
  // The new key's device counters start from zero and count in full.
  sampleWith({a(100, 200)});
  // With the baseline at zero, the next 100 rx count in full: 5000 + 100.
  EXPECT_EQ(of(kA).totalRx, 5100);
  stats_->Forget("unknown");  // no statistics: nothing to do
}

// ---- Retention --------------------------------------------------------------

TEST_F(StatsTest, RetentionKeepsTheConfiguredHoursAndDays) {
  ScopedTZ tz("Europe/Berlin");
  // 48 hours and 400 days are the defaults.
  const Time start = now_;
  peerStats seeded;
  // 61 hourly buckets reaching 60 hours back and 411 daily ones reaching 410 local days back, with
  // one byte each way.
  for (int h = 60; h >= 0; --h) seeded.hourly.push_back({hourStart(start) - h * 3600, 1, 1});
  for (int d = 410; d >= 0; --d) seeded.daily.push_back({dayStartBefore(start, d), 1, 1});
  // The oldest day kept is the local midnight 399 days before the current day, which makes 400
  // days counting today.
  const int64_t dayCut = dayStartBefore(start, 399);
  // The sessions end one nanosecond before the cut, exactly at it, and 40 s before it.
  seeded.sessions = {
      connSession{Time::fromUnix(dayCut - 100), Time::fromUnix(dayCut - 1, 999999999), false, "", 0, 0, {}},
      connSession{Time::fromUnix(dayCut - 100), Time::fromUnix(dayCut), false, "", 0, 0, {}},
      connSession{Time::fromUnix(dayCut - 50), Time::fromUnix(dayCut - 40), false, "", 0, 0, {}},
  };
  statsFile f;
  f.peers[kA] = seeded;
  // The seeded file is written and reopened so that Stats loads it; the empty pass then applies
  // retention.
  ASSERT_TRUE(writeFileAtomic(dir_ + "/stats.json", encodeStatsFile(f), 0600));
  reopen();

  sampleWith({});
  peerStats p = of(kA);
  ASSERT_FALSE(p.hourly.empty());
  // 48 hourly buckets remain, the oldest 47 hours before the current one.
  EXPECT_EQ(p.hourly.front().t, hourStart(start) - 47 * 3600);
  EXPECT_EQ(p.hourly.size(), 48u);
  ASSERT_FALSE(p.daily.empty());
  EXPECT_EQ(p.daily.front().t, dayCut);
  EXPECT_EQ(p.daily.size(), 400u);
  // The first ended before the cut; the second at it; the third is kept
  // behind the second, as the scan stops at the first one that stays.
  ASSERT_EQ(p.sessions.size(), 2u);
  EXPECT_EQ(p.sessions[0].end, Time::fromUnix(dayCut));
}

TEST_F(StatsTest, DailyBucketsFollowLocalCalendarDaysAcrossDaylightSaving) {
  ScopedTZ tz("Europe/Berlin");
  // Around the spring change (2026-03-29, a 23-hour day) and the autumn
  // one (2026-10-25, 25 hours).
  for (const char* midnightText : {"2026-03-28T00:00:00+01:00", "2026-03-29T00:00:00+01:00",
                                   "2026-03-30T00:00:00+02:00", "2026-10-24T00:00:00+02:00",
                                   "2026-10-25T00:00:00+02:00", "2026-10-26T00:00:00+01:00"}) {
    SCOPED_TRACE(midnightText);
    const int64_t midnight = at(midnightText).unixSeconds();
    // dayStart gives the local midnight of a time's day, even 23 h minus 1 s later on the short
    // day; one second before midnight belongs to the previous day, which dayStartBefore(t, 1) also
    // names.
    EXPECT_EQ(dayStart(Time::fromUnix(midnight)), midnight) << "midnight";
    EXPECT_EQ(dayStart(Time::fromUnix(midnight + 23 * 3600 - 1)), midnight) << "late evening";
    EXPECT_EQ(dayStart(Time::fromUnix(midnight - 1)), dayStartBefore(Time::fromUnix(midnight), 1)) << "day before";
  }
  const Time sunday = at("2026-10-25T23:30:00+01:00");  // the 25-hour day
  EXPECT_EQ(dayStartBefore(sunday, 1), at("2026-10-24T00:00:00+02:00").unixSeconds());
  EXPECT_EQ(dayStartBefore(sunday, 0), at("2026-10-25T00:00:00+02:00").unixSeconds());
  // A negative count steps forward, to the next local midnight.
  EXPECT_EQ(dayStartBefore(sunday, -1), at("2026-10-26T00:00:00+01:00").unixSeconds());

  // A sample on each of three days around the change, then the 7-day
  // series: every day's bytes in its own step.
  now_ = at("2026-10-24T22:00:00+02:00");
  // The counters go 100/1000, then 300/3000, then 600/6000, so the three days get 100/1000 in full
  // and then the increments 200/2000 and 300/3000.
  sampleWith({a(100, 1000)});
  now_ = at("2026-10-25T23:30:00+01:00");
  sampleWith({a(300, 3000)});
  now_ = at("2026-10-26T00:30:00+01:00");
  sampleWith({a(600, 6000)});
  std::vector<Point> week = stats_->series(std::vector<std::string>{kA}, "7d");
  ASSERT_EQ(week.size(), 7u);
  // A Point is {t, down, up}, where down is the server's tx.
  EXPECT_EQ(week[4], (Point{at("2026-10-24T00:00:00+02:00").unixSeconds(), 1000, 100}));
  EXPECT_EQ(week[5], (Point{at("2026-10-25T00:00:00+02:00").unixSeconds(), 2000, 200}));
  EXPECT_EQ(week[6], (Point{at("2026-10-26T00:00:00+01:00").unixSeconds(), 3000, 300}));
  // The step between these days follows the 25-hour day, not a fixed 86400 seconds.
  EXPECT_EQ(week[6].t - week[5].t, 25 * 3600);
}

// ---- Files ------------------------------------------------------------------

TEST_F(StatsTest, SaveWritesTheFileOnlyWhenChanged) {
  const std::string path = dir_ + "/stats.json";
  // Nothing has changed yet, so nothing is written.
  stats_->save();
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing changed yet
  sampleWith({a(5000, 3000)});
  stats_->save();
  Result<std::string> text = readFile(path);
  ASSERT_TRUE(text);
  Result<statsFile> back = decodeStatsFile(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, stats_->snapshot());
  // Re-indenting the parsed text reproduces it, so the file is stored in the indented form.
  EXPECT_EQ(*text, indentedJSON(*parseJSON(*text)));  // laid out with two blanks
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::remove(path);
  // With no change since the last save, a removed file is not rewritten.
  stats_->save();
  EXPECT_FALSE(std::filesystem::exists(path));

  // Reopened, the history is back.
  sampleWith({a(5000, 3000)});
  stats_->save();
  const statsFile saved = stats_->snapshot();
  reopen();
  EXPECT_EQ(stats_->snapshot(), saved);
}

TEST_F(StatsTest, DamagedFileIsLoggedAndReplacedAtTheNextSave) {
  const std::string path = dir_ + "/stats.json";
  // A truncated JSON text that cannot be parsed.
  ASSERT_TRUE(writeFileAtomic(path, std::string_view("{\"version\":1,\"peers\":{"), 0600));
  reopen();
  EXPECT_EQ(count("stats file is damaged, starting fresh"), 1);
  EXPECT_TRUE(stats_->snapshot().peers.empty());
  // The damaged file stays on disk until a save replaces it.
  EXPECT_EQ(*readFile(path), "{\"version\":1,\"peers\":{");  // left until the next save
  sampleWith({a(1, 2)});
  stats_->save();
  Result<statsFile> back = decodeStatsFile(*readFile(path));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->peers.at(kA).totalTx, 2);
}

TEST_F(StatsTest, UnreadableFileFailsTheOpening) {
  // A directory at the file's path cannot be read, so open fails, and its message names the path;
  // this open uses no clock argument.
  std::filesystem::create_directory(dir_ + "/stats.json");
  Result<std::unique_ptr<Stats>> s = Stats::open(dir_ + "/stats.json", *store_, kernel_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("stats.json"), std::string::npos) << s.error().message();
}

TEST_F(StatsTest, FailedSaveIsLogged) {
  sampleWith({a(1, 2)});
  std::filesystem::create_directory(dir_ + "/stats.json");  // rename onto a folder fails
  stats_->save();
  EXPECT_EQ(count("saving stats failed"), 1);
}

TEST_F(StatsTest, RunSamplesAtOnceAndOnceMoreWhenStopping) {
  StopSignal stop;
  kernel_.setSamples(std::vector<PeerSample>{a(1, 1)});
  // Run samples once at start; the loop below waits until that first pass is visible.
  std::thread worker([&] { stats_->Run(stop); });
  while (!hasStats(kA)) std::this_thread::sleep_for(5ms);
  kernel_.setSamples(std::vector<PeerSample>{a(7, 9)});
  // The stop is raised after the counters change, so the final pass must see 7 and 9: increments
  // of 6 and 8 on top of 1 and 1. Run then saves, and the file holds totals of 7 and 9.
  stop.raise();
  worker.join();
  Result<statsFile> saved = decodeStatsFile(*readFile(dir_ + "/stats.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->peers.at(kA).totalRx, 7);
  EXPECT_EQ(saved->peers.at(kA).totalTx, 9);
}

// ---- Queries ------------------------------------------------------------------

TEST_F(StatsTest, SeriesHasOneStepPerHourOrDay) {
  struct Case {
    std::string_view range;
    std::size_t steps;
  };
  // Unknown, upper-case and empty names fall back to 24 hourly steps; with no data every step is
  // zero.
  for (const Case& c : {Case{"24h", 24}, Case{"7d", 7}, Case{"30d", 30}, Case{"90d", 90}, Case{"7D", 24},
                        Case{"", 24}, Case{"1y", 24}}) {
    SCOPED_TRACE(c.range);
    std::vector<Point> pts = stats_->series(std::nullopt, c.range);
    ASSERT_EQ(pts.size(), c.steps);
    EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end(), [](const Point& x, const Point& y) { return x.t < y.t; }));
    for (const Point& p : pts) EXPECT_EQ(p.down + p.up, 0);
  }
  // The last hourly step is the current hour, and validRangeName returns the name actually used.
  EXPECT_EQ(stats_->series(std::nullopt, "24h").back().t, hourStart(now_));
  EXPECT_EQ(validRangeName("7D"), "24h");
  EXPECT_EQ(validRangeName("90d"), "90d");
}

TEST_F(StatsTest, SeriesSumsTheRequestedPeers) {
  // A has 100 rx and 1000 tx, B 10 rx and 20 tx. The series sums tx as down, 1020, and rx as up,
  // 110.
  sampleWith({a(100, 1000), PeerSample{fakeKey(2), 10, 20, now_, ""}});
  auto last = [](const std::vector<Point>& v) { return v.back(); };
  EXPECT_EQ(last(stats_->series(std::nullopt, "24h")), (Point{hourStart(now_), 1020, 110}));
  // nullopt selects all peers, unknown ids add nothing, and an empty list selects none.
  EXPECT_EQ(last(stats_->series(std::vector<std::string>{kA}, "24h")), (Point{hourStart(now_), 1000, 100}));
  EXPECT_EQ(last(stats_->series(std::vector<std::string>{kB, "nobody"}, "30d")), (Point{dayStart(now_), 20, 10}));
  EXPECT_EQ(last(stats_->series(std::vector<std::string>{}, "24h")).down, 0);
}

TEST_F(StatsTest, SummaryWindowsAndDirections) {
  // Traffic 24 hours ago, in the previous hour and now.
  const Time current = now_;
  now_ = current - 24h;
  // Three samples: 1/10 counted in full, then the increments 2/20 and 4/40.
  sampleWith({a(1, 10)});
  now_ = current - 1h;
  sampleWith({a(3, 30)});
  now_ = current;
  sampleWith({a(7, 70)});
  PeerSummary s = stats_->Summary(kA);
  EXPECT_EQ(s.down24h, 60);  // sent to the peer: the previous hour and now
  EXPECT_EQ(s.up24h, 6);
  // The 30-day and total figures also include the sample from 24 hours ago: 70 down and 7 up.
  EXPECT_EQ(s.down30d, 70);
  EXPECT_EQ(s.up30d, 7);
  EXPECT_EQ(s.downTotal, 70);
  EXPECT_EQ(s.upTotal, 7);
  EXPECT_EQ(s.endpoint, "198.51.100.7:51820");
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.lastHandshake, current - 10s);
  // No ping round has run, so there is no latency view.
  EXPECT_FALSE(s.latency.has_value());

  PeerSummary none = stats_->Summary(kC);
  // C has no statistics, so its summary is all defaults.
  EXPECT_EQ(none, PeerSummary{});
}

TEST_F(StatsTest, OnlineMeansAHandshakeYoungerThanThreeMinutes) {
  sampleWith({PeerSample{fakeKey(1), 1, 1, now_, "198.51.100.7:1"}});
  const Time hs = now_;
  // online is true 179 s after the handshake and false from 180 s.
  now_ = hs + 179s;
  EXPECT_TRUE(stats_->Summary(kA).online);
  now_ = hs + 180s;
  EXPECT_FALSE(stats_->Summary(kA).online);
}

TEST_F(StatsTest, SummaryLocationFromTheOpenSessionOrAFreshLookup) {
  Geo geo(dir_, true);
  // Opened without locations: the summary looks the endpoint up itself.
  sampleWith({a(1, 1, "192.168.1.20:51820")});
  ASSERT_FALSE(of(kA).sessions.back().geo.has_value());
  EXPECT_FALSE(stats_->Summary(kA).location.has_value());
  stats_->setGeo(&geo);
  // Once a Geo is set, Summary and Sessions look the endpoint up themselves. This private address
  // gives "Local network", while the stored session stays without a location.
  EXPECT_EQ(stats_->Summary(kA).location, (GeoInfo{"", "", 0, "Local network"}));
  std::vector<SessionView> views = stats_->Sessions(kA, 10);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].geo, (GeoInfo{"", "", 0, "Local network"}));
  stats_->setGeo(nullptr);
}

TEST_F(StatsTest, SessionViewsNewestFirstWithWholeSeconds) {
  statsFile f;
  peerStats& p = f.peers[kA];
  // The sessions are written to the file and reopened, so they are loaded exactly as given.
  p.sessions = {
      connSession{at("2026-06-10T10:00:00.9Z"), at("2026-06-10T10:00:02.1Z"), false, "[2001:db8::7]:51820", 1, 2, {}},
      connSession{at("2026-06-10T11:00:00Z"), at("2026-06-10T11:30:00Z"), false, "not an endpoint", 3, 4, {}},
      connSession{at("2026-06-10T12:00:00Z"), at("2026-06-10T12:30:00.5Z"), true, "198.51.100.7:4500", 5, 6,
                  GeoInfo{"DE", "Germany", 3320, "Deutsche Telekom AG"}},
  };
  ASSERT_TRUE(writeFileAtomic(dir_ + "/stats.json", encodeStatsFile(f), 0600));
  reopen();

  std::vector<SessionView> v = stats_->Sessions(kA, 100);
  ASSERT_EQ(v.size(), 3u);
  // Views come newest first. ip is the endpoint's host with IPv6 brackets removed, or the whole
  // text when it is not an endpoint.
  EXPECT_EQ(v[0].endpoint, "198.51.100.7:4500");
  EXPECT_EQ(v[0].ip, "198.51.100.7");
  EXPECT_TRUE(v[0].open);
  // seconds are the whole seconds of end minus start: 30 min 0.5 s gives 1800 and 1.2 s gives 1.
  // down is the session's tx and up its rx.
  EXPECT_EQ(v[0].seconds, 1800);
  EXPECT_EQ(v[0].down, 6);
  EXPECT_EQ(v[0].up, 5);
  EXPECT_EQ(v[0].geo->countryName, "Germany");
  EXPECT_EQ(v[1].ip, "not an endpoint");
  EXPECT_EQ(v[2].ip, "2001:db8::7");
  EXPECT_EQ(v[2].seconds, 1);

  // A limit keeps the newest entries.
  EXPECT_EQ(stats_->Sessions(kA, 2).size(), 2u);
  EXPECT_EQ(stats_->Sessions(kA, 2)[1].endpoint, "not an endpoint");
  EXPECT_TRUE(stats_->Sessions(kB, 100).empty());
}

// ---- Latency ------------------------------------------------------------------

TEST(LatencyHelpers, SpreadAndMode) {
  // spread gives min 10 and max 100, and with an even count the median is the mean of the middle
  // two: (20 + 30) / 2 = 25.
  Spread s = spread({30, 10, 100, 20});
  EXPECT_EQ(s.min, 10);
  EXPECT_EQ(s.med, 25);
  EXPECT_EQ(s.max, 100);
  s = spread({7});
  EXPECT_EQ(s.min, 7);
  EXPECT_EQ(s.med, 7);
  EXPECT_EQ(s.max, 7);
  EXPECT_EQ(spread({3, 1, 2}).med, 2);

  struct Case {
    std::string_view in;
    std::optional<std::string> stored;
  };
  // latencyMode accepts only the exact lower-case names and stores "off" as an empty text; any
  // other value fails with a user error.
  for (const Case& c : {Case{"", ""}, Case{"off", ""}, Case{"active", "active"}, Case{"always", "always"},
                        Case{"Always", std::nullopt}, Case{"on", std::nullopt}, Case{"OFF", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = latencyMode(c.in);
    if (c.stored) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.stored);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().isUser());
      EXPECT_EQ(got.error().message(), "latencyCheck must be off, active or always");
    }
  }
}

class LatencyTest : public StatsTest {
 protected:
  // Replies with these round trips per address; addresses not listed do
  // not answer.
  void replies(std::map<std::string, std::chrono::nanoseconds> rtts) {
    // Each address text in rtts must parse. Listed addresses answer; any other pinged address
    // counts as lost.
    kernel_.onPing([rtts](const std::vector<IPAddr>&) {
      std::map<IPAddr, std::chrono::nanoseconds> out;
      for (const auto& [addr, rtt] : rtts) out[*IPAddr::parse(addr)] = rtt;
      return Result<std::map<IPAddr, std::chrono::nanoseconds>>(out);
    });
  }
  // The addresses of the latest ping call, in order, or nothing when no call was made.
  std::vector<std::string> lastPinged() const {
    std::vector<std::string> out;
    auto all = kernel_.pinged();
    if (!all.empty()) {
      for (const IPAddr& a : all.back()) out.push_back(a.str());
    }
    return out;
  }
};

TEST_F(LatencyTest, TargetsByMode) {
  // Never connected: nobody is probed.
  stats_->pingRound();
  EXPECT_TRUE(kernel_.pinged().empty());

  // A connected a week ago ("always"); B connected now but sent 1023 bytes.
  now_ = now_ - 7 * 24h;
  // A's sample lies a week back; B's first sample counts its whole 1023 received bytes.
  sampleWith({a(10, 10)});
  now_ = now_ + 7 * 24h;
  sampleWith({PeerSample{fakeKey(2), 1023, 0, now_, "198.51.100.9:1"}});
  stats_->pingRound();
  // A, set to "always", is probed despite its old handshake; B, with 1023 bytes, is not.
  EXPECT_EQ(lastPinged(), (std::vector<std::string>{"10.8.0.2"}));

  // 1024 received bytes make B active for two minutes.
  sampleWith({PeerSample{fakeKey(2), 2047, 0, now_, "198.51.100.9:1"}});
  const Time active = now_;
  now_ = active + 120s;
  stats_->pingRound();
  // At 120 s B is still probed, after A in config order; at 121 s it is not.
  EXPECT_EQ(lastPinged(), (std::vector<std::string>{"10.8.0.2", "10.8.0.3"}));
  now_ = active + 121s;
  stats_->pingRound();
  EXPECT_EQ(lastPinged(), (std::vector<std::string>{"10.8.0.2"}));

  // Disabled: never, whatever its history.
  ASSERT_TRUE(store_->Update([](Config& c) {
    c.peers[0].enabled = false;
    return Status{};
  }));
  // With A disabled and B no longer active, no target remains, and pingRound makes no kernel call.
  const std::size_t rounds = kernel_.pinged().size();
  stats_->pingRound();
  EXPECT_EQ(kernel_.pinged().size(), rounds);
}

TEST_F(LatencyTest, RoundsFillFiveMinuteSlots) {
  now_ = at("2026-06-10T12:00:10Z");
  sampleWith({a(10, 10)});
  replies({{"10.8.0.2", 12345679ns}});  // kept to whole microseconds: 12.345
  stats_->pingRound();
  replies({});
  now_ = now_ + 30s;
  stats_->pingRound();
  std::vector<latBucket> lat = of(kA).latency;
  ASSERT_EQ(lat.size(), 1u);
  // The slot is the five-minute step that holds 12:00:10. Two rounds in it give sent 2, lost 1 and
  // one raw round trip.
  EXPECT_EQ(lat[0].t, at("2026-06-10T12:00:00Z").unixSeconds());
  EXPECT_EQ(lat[0].sent, 2);
  EXPECT_EQ(lat[0].lost, 1);
  EXPECT_EQ(lat[0].rtts, (std::vector<double>{12.345}));

  // The next slot closes this one.
  replies({{"10.8.0.2", 20ms}});
  // A round in the next slot summarises the previous slot into min, med and max and drops its raw
  // round trips.
  now_ = at("2026-06-10T12:05:00Z");
  stats_->pingRound();
  lat = of(kA).latency;
  ASSERT_EQ(lat.size(), 2u);
  EXPECT_TRUE(lat[0].rtts.empty());
  EXPECT_EQ(lat[0].min, 12.345);
  EXPECT_EQ(lat[0].med, 12.345);
  EXPECT_EQ(lat[0].max, 12.345);
  EXPECT_EQ(lat[1].rtts, (std::vector<double>{20}));

  // The history: 288 slots ending with the current one, the open slot
  // summarised, no raw round trips.
  std::vector<latBucket> h = stats_->LatencyHistory(kA);
  // h[287] is the current slot and h[286] the previous one. Slots without data report zeros, and
  // an unknown peer still gets 288 slots.
  ASSERT_EQ(h.size(), 288u);
  EXPECT_EQ(h.back().t, at("2026-06-10T12:05:00Z").unixSeconds());
  EXPECT_EQ(h.back().med, 20);
  EXPECT_TRUE(h.back().rtts.empty());
  EXPECT_EQ(h[286].sent, 2);
  EXPECT_EQ(h[0].sent, 0);
  EXPECT_EQ(h[0].med, 0);
  EXPECT_EQ(stats_->LatencyHistory("nobody").size(), 288u);
}

TEST_F(LatencyTest, LiveViewFromTheLastFiveMinutes) {
  now_ = at("2026-06-10T12:00:10Z");
  sampleWith({a(10, 10)});
  replies({{"10.8.0.2", 10ms}});
  stats_->pingRound();
  replies({});
  now_ = now_ + 30s;
  stats_->pingRound();
  replies({{"10.8.0.2", 30ms}});
  now_ = now_ + 30s;
  stats_->pingRound();
  // Three rounds in one open slot give 10 ms, a loss and 30 ms. One loss in three reads as 33, ms
  // is the median of 10 and 30, and at is the latest round.
  std::optional<LatencyView> v = stats_->Summary(kA).latency;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->loss, 33);
  EXPECT_EQ(v->ms, 20);
  EXPECT_EQ(v->min, 10);
  EXPECT_EQ(v->max, 30);
  EXPECT_EQ(v->at, now_);
  EXPECT_EQ(v->spark.back(), 20);  // the open slot's median so far
  // The oldest spark entry has no data.
  EXPECT_FALSE(v->spark.front().has_value());
}

TEST_F(LatencyTest, AfterARestartTheLastSlotSpeaks) {
  now_ = at("2026-06-10T12:01:00Z");
  sampleWith({a(10, 10)});
  replies({{"10.8.0.2", 10ms}});
  stats_->pingRound();
  now_ = at("2026-06-10T12:06:00Z");
  replies({});
  stats_->pingRound();  // closes the 12:00 slot: 10/10/10; opens 12:05 with a loss
  stats_->save();
  reopen();

  // The open 12:05 slot: only a loss, its end still ahead.
  now_ = at("2026-06-10T12:07:00Z");
  // After reopening, the open slot with only a loss gives no ms and 100 percent loss; spark[10]
  // holds the closed slot's median 10, and spark[11] has none.
  std::optional<LatencyView> v = stats_->Summary(kA).latency;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at, now_);
  EXPECT_FALSE(v->ms.has_value());
  EXPECT_EQ(v->loss, 100);
  EXPECT_EQ(v->spark[10], 10);
  EXPECT_FALSE(v->spark[11].has_value());
}

TEST_F(LatencyTest, ClosedSlotStandsInForTheRoundTrips) {
  statsFile f;
  // One closed slot: sent 4, lost 1, min 5, med 8, max 20.
  f.peers[kA].latency = {latBucket{at("2026-06-10T12:00:00Z").unixSeconds(), 4, 1, 5, 8, 20, {}}};
  ASSERT_TRUE(writeFileAtomic(dir_ + "/stats.json", encodeStatsFile(f), 0600));
  reopen();
  now_ = at("2026-06-10T12:30:00Z");
  std::optional<LatencyView> v = stats_->Summary(kA).latency;
  ASSERT_TRUE(v);
  // at is the slot's end, t + 300 s. ms is the median, and loss is 1 of 4, 25 percent.
  EXPECT_EQ(v->at, at("2026-06-10T12:05:00Z"));  // the end of its slot
  EXPECT_EQ(v->ms, 8);
  EXPECT_EQ(v->min, 5);
  EXPECT_EQ(v->max, 20);
  EXPECT_EQ(v->loss, 25);
}

TEST_F(LatencyTest, FailedRoundsRecordNothingAndLogOnlyTransitions) {
  sampleWith({a(10, 10)});
  Config cfg = store_->Get();
  // Before any failure the check reports success.
  EXPECT_EQ(stats_->PingCheck(cfg), (Check{"Latency check", true, "ping through the tunnel works"}));

  kernel_.onPing([](const std::vector<IPAddr>&) -> Result<std::map<IPAddr, std::chrono::nanoseconds>> {
    return std::unexpected(Error("icmp socket: Operation not permitted"));
  });
  stats_->pingRound();
  stats_->pingRound();
  EXPECT_TRUE(of(kA).latency.empty());
  // Two failed rounds store nothing and log only the first failure.
  EXPECT_EQ(count("latency check failed"), 1);
  EXPECT_EQ(stats_->PingCheck(cfg), (Check{"Latency check", false, "icmp socket: Operation not permitted"}));

  replies({{"10.8.0.2", 1ms}});
  stats_->pingRound();
  stats_->pingRound();
  // Two good rounds log one recovery, and both land in the slot.
  EXPECT_EQ(count("latency check works again"), 1);
  EXPECT_EQ(of(kA).latency.back().sent, 2);
  EXPECT_TRUE(stats_->PingCheck(cfg)->OK);

  // Nobody asks for probes: the check does not apply.
  for (Peer& p : cfg.peers) p.latencyCheck.clear();
  // When no peer asks for probes, PingCheck returns no check at all.
  EXPECT_FALSE(stats_->PingCheck(cfg).has_value());
}

TEST_F(LatencyTest, SlotsOlderThanADayArePruned) {
  sampleWith({a(10, 10)});
  replies({{"10.8.0.2", 1ms}});
  stats_->pingRound();
  const int64_t first = of(kA).latency.front().t;
  now_ = now_ + 24h;
  stats_->pingRound();
  sampleWith({a(10, 10)});
  // The pass exactly 24 hours on keeps the first slot; 5 minutes later the next pass prunes it,
  // leaving only the slot from the round at +24 h.
  EXPECT_EQ(of(kA).latency.front().t, first);  // exactly 24 hours: still there
  now_ = now_ + 5min;
  sampleWith({a(10, 10)});
  ASSERT_EQ(of(kA).latency.size(), 1u);
  EXPECT_GT(of(kA).latency.front().t, first);
}

}  // namespace
}  // namespace tq
