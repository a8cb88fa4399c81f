// Cost of the traffic statistics with 1,000 peers that each carry a full
// history: 48 hourly and 400 daily buckets, 200 connection sessions and a
// day of five-minute latency slots (the file is about 60 MB indented).
//
//   BM_SamplePass   one sampling pass: 1,000 kernel samples turned into
//                   increments, buckets, sessions, then retention
//   BM_Save         stats.json written: a copy of the data under the lock,
//                   then the indented text and a durable atomic write
//   BM_Snapshot     the copy alone (how long a save holds the lock)
//   BM_SaveText     the text alone
//   BM_Open         reading and decoding that file at start-up
//   BM_AllSummaries every peer's summary (24-hour, 30-day and total
//                   traffic, location, latency view) as the JSON a peer
//                   list carries
#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include "api/stats_views.h"
#include "config/codec.h"
#include "config/store.h"
#include "monitor/stats.h"
#include "support/config_fixtures.h"
#include "support/fake_kernel.h"
#include "util/fs.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPeers = 1000;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/tq-bench-stats-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    tq::Config cfg = tq::testing::richConfig(kPeers);
    for (tq::Peer& p : cfg.peers) {
      p.enabled = true;
      if (p.publicKey.empty()) p.publicKey = tq::testing::fakeKey(static_cast<uint32_t>(&p - cfg.peers.data()) + 5000);
      p.latencyCheck = "always";
    }
    const std::string path = dir + "/config.json";
    if (!tq::writeFileAtomic(path, std::string_view(tq::configText(cfg)), 0600)) std::abort();
    auto opened = tq::openStore(path);
    if (!opened) std::abort();
    store = std::move(*opened);
    peers = store->Get().peers;

    // A full history for every peer, written as the service would.
    tq::statsFile f;
    const int64_t hour = tq::hourStart(now);
    for (const tq::Peer& p : peers) {
      tq::peerStats& ps = f.peers[p.id];
      ps.lastRx = 1'000'000;
      ps.lastTx = 5'000'000;
      ps.totalRx = 9'000'000'000;
      ps.totalTx = 40'000'000'000;
      ps.lastHandshake = now - 20s;
      ps.endpoint = "198.51.100.7:51820";
      for (int h = 47; h >= 0; --h) ps.hourly.push_back({hour - h * 3600, 123456, 654321});
      for (int d = 399; d >= 0; --d) ps.daily.push_back({tq::dayStartBefore(now, d), 12345678, 87654321});
      for (int s = 0; s < 200; ++s) {
        const tq::Time start = now - std::chrono::hours(2 * (200 - s));
        ps.sessions.push_back({start, start + 30min, false, "198.51.100.7:51820", 1000, 2000,
                               tq::GeoInfo{"DE", "Germany", 3320, "Deutsche Telekom AG"}});
      }
      ps.sessions.back().open = true;
      ps.sessions.back().end = now - 30s;
      const int64_t slot = (now.unixSeconds() / 300) * 300;
      for (int k = 287; k >= 0; --k) ps.latency.push_back({slot - k * 300, 10, 1, 11.5, 12.25, 30.125, {}});
      ps.latency.back().min = 0;
      ps.latency.back().med = 0;
      ps.latency.back().max = 0;
      ps.latency.back().rtts = {12.5, 13.25, 11.75};
    }
    if (!tq::writeFileAtomic(dir + "/stats.json", tq::statsFileJSON(f), 0600)) std::abort();
    stats = open();
  }
  ~Fixture() { fs::remove_all(dir); }

  std::unique_ptr<tq::Stats> open() {
    auto s = tq::Stats::open(dir + "/stats.json", *store, kernel, [this] { return now; });
    if (!s) std::abort();
    return std::move(*s);
  }

  std::string dir;
  std::unique_ptr<tq::Store> store;
  std::vector<tq::Peer> peers;
  tq::testing::FakeKernel kernel;
  tq::Time now = tq::Time::now();
  std::unique_ptr<tq::Stats> stats;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SamplePass(benchmark::State& state) {
  Fixture& f = fixture();
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    std::vector<tq::PeerSample> samples;
    samples.reserve(f.peers.size());
    for (const tq::Peer& p : f.peers) {
      samples.push_back({p.publicKey, 1'000'000 + n * 4096, 5'000'000 + n * 65536, f.now - 15s, "198.51.100.7:51820"});
    }
    f.kernel.setSamples(std::move(samples));
    f.now = f.now + 30s;
    state.ResumeTiming();
    f.stats->sample();
  }
}

void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.stats->Forget(f.peers.front().id);  // something changed
    f.stats->save();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(f.dir + "/stats.json")) / 1e6;
}

// The file's text, made after the lock is released.
void BM_SaveText(benchmark::State& state) {
  Fixture& f = fixture();
  const tq::statsFile data = f.stats->snapshot();
  for (auto _ : state) {
    std::string text = tq::statsFileText(data);
    benchmark::DoNotOptimize(text);
  }
}

// The part of a save that holds the statistics lock: a copy of the data.
void BM_Snapshot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    tq::statsFile copy = f.stats->snapshot();
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Open(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto s = f.open();
    benchmark::DoNotOptimize(s);
  }
}

void BM_AllSummaries(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    boost::json::array out;
    out.reserve(f.peers.size());
    for (const tq::Peer& p : f.peers) out.push_back(tq::api::summaryJSON(f.stats->Summary(p.id)));
    std::string body = tq::compactJSON(out);
    benchmark::DoNotOptimize(body);
  }
}

BENCHMARK(BM_SamplePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllSummaries)->Unit(benchmark::kMillisecond);

}  // namespace
