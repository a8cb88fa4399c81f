// Stats: every peer's traffic history, connection sessions and latency.
//
// A sampler reads the kernel's cumulative per-peer counters every 30
// seconds, turns them into increments and adds those to hourly and daily
// buckets and to the peer's current session; a prober pings the peers that
// ask for it through the tunnel every 30 seconds and files the round trips
// in five-minute buckets. Everything persists in stats.json (stats_file.h),
// rewritten at most every 5 minutes and once more at shutdown. The queries
// behind the charts, the peer summaries and the session list read the same
// data.
//
// Direction: in the stored records `rx` is what the server received from
// the peer and `tx` what it sent; the views for people (Point,
// PeerSummary, SessionView) speak from the peer's side: `down` is what the
// peer downloaded (the server's tx), `up` what it uploaded (rx).
//
// One mutex guards everything. The kernel calls and the file write run
// outside it, so a slow device read, probe or disk never blocks an API
// request. Location lookups made while it is held take the Geo's own
// reader lock inside it, never the other way round.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/store.h"
#include "monitor/geo.h"
#include "monitor/stats_file.h"
#include "net/kernel.h"
#include "util/error.h"
#include "util/netip.h"
#include "util/stop_signal.h"
#include "util/time.h"

namespace tq {

// ---- Views --------------------------------------------------------------

// One step of a traffic chart.
struct Point {
  int64_t t = 0;     // hour start or local midnight, Unix seconds
  int64_t down = 0;  // sent to the peer(s) in the step
  int64_t up = 0;    // received from the peer(s)

  friend bool operator==(const Point&, const Point&) = default;
};

// The latency figures shown with a peer.
struct LatencyView {
  std::optional<double> ms;  // median round trip; none when nothing answered
  double min = 0;
  double max = 0;
  int64_t loss = 0;  // lost probes in percent, rounded down
  Time at;           // when the figures were measured
  std::array<std::optional<double>, 12> spark;  // median per five minutes of the last hour

  friend bool operator==(const LatencyView&, const LatencyView&) = default;
};

// What the peer list shows for one peer.
struct PeerSummary {
  bool online = false;  // handshake less than 3 minutes old
  std::optional<Time> lastHandshake;
  std::string endpoint;
  int64_t down24h = 0;
  int64_t up24h = 0;
  int64_t down30d = 0;
  int64_t up30d = 0;
  int64_t downTotal = 0;
  int64_t upTotal = 0;
  std::optional<GeoInfo> location;
  std::optional<LatencyView> latency;  // none when the peer was never probed

  friend bool operator==(const PeerSummary&, const PeerSummary&) = default;
};

// One connection session as listed for people.
struct SessionView {
  Time start;
  Time end;
  bool open = false;
  int64_t seconds = 0;  // whole seconds from start to end
  std::string endpoint;
  std::string ip;  // host part of endpoint, without brackets
  std::optional<GeoInfo> geo;
  int64_t down = 0;
  int64_t up = 0;

  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// ---- In-memory latency state ----------------------------------------------

struct latSample {
  Time t;
  double ms = 0;
  bool ok = false;
};

struct latLive {
  std::deque<latSample> recent;  // probes of the last 5 minutes, oldest first
  Time lastActive;               // last sample with at least 1024 received bytes
};

// ---- Constants ------------------------------------------------------------

inline constexpr std::chrono::seconds kSampleEvery{30};
inline constexpr std::chrono::minutes kSaveEvery{5};
inline constexpr std::chrono::seconds kPingEvery{30};
inline constexpr std::chrono::seconds kPingTimeout{2};
// A handshake younger than this means the peer is connected.
inline constexpr int64_t kOnlineSeconds = 180;
// A sample with at least this many received bytes makes a peer active.
inline constexpr int64_t kActiveBytes = 1024;
inline constexpr std::size_t kMaxSessions = 1000;
inline constexpr int64_t kLatencySlot = 300;
inline constexpr int kLatencyHistorySlots = 288;

// The credit line the session list carries for the location data.
inline constexpr std::string_view kGeoAttribution = "IP geolocation by DB-IP (https://db-ip.com), CC BY 4.0";

// The range names of the charts; anything else means "24h".
std::string_view validRangeName(std::string_view requested);

// The stored latencyCheck for a requested one: "off" and "" give "",
// "active" and "always" stay; anything else is the user error
// "latencyCheck must be off, active or always".
Result<std::string> latencyMode(std::string_view requested);

// Unix seconds of the start of the instant's hour.
int64_t hourStart(Time t);
// Unix seconds of local midnight of the instant's calendar date.
int64_t dayStart(Time t);
// Unix seconds of local midnight `daysBack` calendar days before the
// instant's date (negative: after).
int64_t dayStartBefore(Time t, int64_t daysBack);

// Smallest, median, largest of a non-empty list.
struct Spread {
  double min = 0;
  double med = 0;
  double max = 0;
};
Spread spread(std::vector<double> values);

class Stats {
 public:
  using Clock = std::function<Time()>;

  // openStats: reads path (missing: start empty; not JSON: logged and
  // replaced at the next save; unreadable otherwise: the error).
  static Result<std::unique_ptr<Stats>> open(std::string path, const Store& store, Kernel& kernel,
                                             Clock clock = &Time::now);

  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Attaches the location databases; call before Run, RunPings and the
  // first query. May stay unset.
  void setGeo(const Geo* geo) { geo_.store(geo); }

  // ---- Workers --------------------------------------------------------
  // The sampler: a pass now, then every 30 seconds, a save every 5
  // minutes; when stop is raised, a last pass and save.
  void Run(const StopSignal& stop);
  // The prober: a round 30 seconds after the start and every 30 seconds.
  void RunPings(const StopSignal& stop);

  // One sampling pass.
  void sample();
  // Writes stats.json when anything changed since the last save.
  void save();
  // One probe round.
  void pingRound();

  // A new key pair was issued for the peer: its kernel counters start
  // over and its old endpoint no longer applies. History stays.
  void Forget(const std::string& peerID);

  // ---- Queries -------------------------------------------------------
  // Traffic per step of the range, oldest first: all peers together
  // (peerIDs absent) or the sum over the listed peers.
  std::vector<Point> series(const std::optional<std::vector<std::string>>& peerIDs, std::string_view range) const;
  PeerSummary Summary(const std::string& peerID) const;
  // Newest first, at most limit.
  std::vector<SessionView> Sessions(const std::string& peerID, std::size_t limit) const;
  // 288 five-minute slots covering the last 24 hours, oldest first; never
  // with rtts.
  std::vector<latBucket> LatencyHistory(const std::string& peerID) const;
  // The "Latency check" line of the status page; none when no enabled
  // peer asks for probes.
  std::optional<Check> PingCheck(const Config& cfg) const;

  // A copy of the data as it would be saved (tests and benchmarks).
  statsFile snapshot() const;

 private:
  Stats(std::string path, const Store& store, Kernel& kernel, Clock clock);

  // With mu_ held.
  void track(peerStats& ps, int64_t rx, int64_t tx, Time now, Time handshake, const std::string& endpoint);
  bool prune(const StatsConfig& cfg, Time now);
  std::map<IPAddr, std::string> pingTargets(const Config& cfg, Time now);
  void record(const std::string& peerID, Time at, std::chrono::nanoseconds rtt, bool ok);
  std::optional<LatencyView> latencyView(const std::string& peerID, const peerStats& ps, Time now) const;
  std::optional<GeoInfo> lookup(std::string_view endpoint) const;

  const std::string path_;
  const Store& store_;
  Kernel& kernel_;
  const Clock clock_;
  std::atomic<const Geo*> geo_{nullptr};

  mutable std::mutex mu_;
  statsFile data_;                      // guarded by mu_
  bool dirty_ = false;                  // guarded by mu_
  std::map<std::string, latLive> live_;  // guarded by mu_
  std::optional<std::string> pingErr_;  // guarded by mu_
};

// Prunes a peer's latency buckets older than 24 hours; true when any went.
bool pruneLatency(peerStats& ps, Time now);
// n five-minute slots ending with the one now falls in, filled from the
// stored buckets (a still open bucket summarised from its round trips).
std::vector<latBucket> latencySeries(const peerStats& ps, Time now, int n);

}  // namespace tq
