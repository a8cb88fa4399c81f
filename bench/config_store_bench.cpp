// Cost of reading and changing the configuration with many peers:
// Get is a deep copy; Update is copy, change, defaults, validation, JSON
// encoding and a durable file write (fsync of file and folder).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include "config/codec.h"
#include "config/store.h"
#include "support/config_fixtures.h"
#include "util/fs.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder holding a config.json built from richConfig(peers), written atomically with
// mode 0600 and opened as a Store; any failure aborts the run, since no benchmark can work without
// it.
struct TempStore {
  explicit TempStore(int peers) {
    char tmpl[] = "/tmp/tq-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    const std::string path = dir + "/config.json";
    if (!tq::writeFileAtomic(path, std::string_view(tq::configText(tq::testing::richConfig(peers))), 0600)) std::abort();
    auto opened = tq::openStore(path);
    if (!opened) std::abort();
    store = std::move(*opened);
  }
  // Removes the whole folder, including the store's file.
  ~TempStore() { fs::remove_all(dir); }
  std::string dir;
  std::unique_ptr<tq::Store> store;
};

void BM_Get(benchmark::State& state) {
  TempStore t(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tq::Config cfg = t.store->Get();
    benchmark::DoNotOptimize(cfg);
  }
}

void BM_Update(benchmark::State& state) {
  TempStore t(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    // Each Update gives the first peer a new note from the counter, so every call has a real
    // change to persist; this indexes peers[0], so the fixture needs at least one peer.
    auto s = t.store->Update([&](tq::Config& c) -> tq::Status {
      c.peers[0].note = std::to_string(++n);
      return {};
    });
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
}

void BM_EncodeDecode(benchmark::State& state) {
  const tq::Config cfg = tq::testing::richConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Times a full round trip: encoding to text, then parsing that text back.
    auto back = tq::parseConfigText(tq::configText(cfg));
    benchmark::DoNotOptimize(back);
  }
}

BENCHMARK(BM_Get)->Arg(250)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update)->Arg(250)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDecode)->Arg(250)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
