/*
 * Implements the Stats class and its helpers: a sampler turns the kernel's cumulative per-peer
 * byte counters into increments and adds them to hourly and daily buckets and to the peer's open
 * session, and a prober files ping round trips into five-minute latency buckets and a five-minute
 * live window. The queries read the same data to build chart steps, peer summaries, session lists
 * and latency history. data_, live_, dirty_ and pingErr_ are shared under one mutex, while kernel
 * calls and file encoding run outside it. open must come first, then setGeo, before Run and
 * RunPings start on their own threads.
 */
#include "monitor/stats.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "logging/log.h"
#include "util/fs.h"

namespace tq {

namespace {

using namespace std::chrono_literals;

// Division rounded towards negative infinity: floorDiv(-7, 2) gives -7/2 = -3, the remainder -1 is
// nonzero and the signs differ, so -4; for non-negative inputs it equals plain division.
constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 13 and 14 of the year before, so the leap day falls last
  // in a March-based year. Tracing 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // An era is a 400-year cycle of 146097 days; floorDiv keeps years before 0 in the era below
  // rather than rounding them up into era 0.
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: (153*mp + 2)/5 sums the alternating 31- and 30-day month lengths,
  // so months need no table.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t y;
  int64_t m;
  int64_t d;
};

// Inverse of daysFromCivil. Tracing 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1,
// m 1, and the year 369 + 1600 + 1 = 1970.
constexpr CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Removes the leap days already counted within the era before dividing by 365, so the last day
  // of a leap year isn't pushed into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so one is added to give the
  // calendar year.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The instant's calendar date in the local zone.
CivilDate localDate(Time t) {
  const std::time_t sec = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  // When the zone can't be applied, the UTC date is used instead, taken by flooring seconds into
  // whole days.
  if (localtime_r(&sec, &tm) == nullptr) return civilFromDays(floorDiv(t.unixSeconds(), 86400));
  // tm counts years from 1900 and months from 0.
  return {tm.tm_year + 1900LL, tm.tm_mon + 1LL, static_cast<int64_t>(tm.tm_mday)};
}

// Unix seconds of local midnight of the date. Where the zone skips
// midnight (a daylight-saving change at 00:00), the first instant of the
// day that exists.
int64_t localMidnight(CivilDate date) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(date.y - 1900);
  tm.tm_mon = static_cast<int>(date.m - 1);
  tm.tm_mday = static_cast<int>(date.d);
  // -1 lets mktime work out whether daylight saving applies at that midnight instead of the caller
  // guessing.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // When mktime fails, the UTC midnight of the same date is used.
  if (t == static_cast<std::time_t>(-1)) return daysFromCivil(date.y, date.m, date.d) * 86400;
  return static_cast<int64_t>(t);
}

// Floors to a multiple of kLatencySlot: 1000 becomes 3*300 = 900, and -1 becomes -300.
int64_t slotStart(int64_t unixSeconds) { return floorDiv(unixSeconds, kLatencySlot) * kLatencySlot; }

// Adds increments to the bucket starting at t: the last one when it has
// that start, else a new one at the end.
void addToSeries(std::vector<bucket>& series, int64_t t, int64_t rx, int64_t tx) {
  // Every sample in one pass uses the same hour and day start, so only the newest bucket can
  // match; the series stays in order of t.
  if (!series.empty() && series.back().t == t) {
    series.back().rx += rx;
    series.back().tx += tx;
    return;
  }
  series.push_back(bucket{t, rx, tx});
}

// Drops the leading elements for which drop holds; the kept tail moves to
// a fresh vector so the old storage is released. True when any went.
template <class T, class Pred>
bool trimFront(std::vector<T>& v, Pred drop) {
  // Stops at the first element to keep, so only the leading run goes; this suits the series here,
  // which are in time order.
  auto keep = std::find_if_not(v.begin(), v.end(), drop);
  if (keep == v.begin()) return false;
  v = std::vector<T>(std::make_move_iterator(keep), std::make_move_iterator(v.end()));
  return true;
}

// Truncated to whole microseconds, then given in milliseconds: 1234567 ns becomes 1234 us and
// 1.234 ms.
double roundTripMs(std::chrono::nanoseconds rtt) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(rtt).count()) / 1000.0;
}

// Whole seconds from a to b, the fraction cut off (towards zero).
int64_t wholeSeconds(Time a, Time b) {
  // Tracing 10.9 s to 12.1 s: sec 2, ns -800000000, so 1. Reversed, sec -2 and ns positive give
  // -1.
  int64_t sec = b.unixSeconds() - a.unixSeconds();
  const int64_t ns = static_cast<int64_t>(b.nanos()) - a.nanos();
  if (sec > 0 && ns < 0) --sec;
  if (sec < 0 && ns > 0) ++sec;
  return sec;
}

struct RangeDef {
  std::string_view name;
  int steps;
  bool daily;
};

// The first entry is the fallback for unknown names; hourly ranges step by hours, daily ones by
// local midnights.
constexpr RangeDef kRanges[] = {{"24h", 24, false}, {"7d", 7, true}, {"30d", 30, true}, {"90d", 90, true}};

const RangeDef& rangeDef(std::string_view name) {
  for (const RangeDef& r : kRanges) {
    if (r.name == name) return r;
  }
  return kRanges[0];
}

// Local midnights of the `steps` days up to today, oldest first. A peer
// list asks for the same 30 days once per peer, and each midnight costs a
// trip through the zone rules, so the last answer per length is kept
// (keyed by today's midnight, which changes with the date and the zone).
std::vector<int64_t> dailyStarts(Time now, int steps) {
  struct Cached {
    int64_t today = 0;
    std::vector<int64_t> starts;
  };
  // Shared by every caller and every Stats instance, so it has its own lock; a fresh answer is
  // computed with the lock released.
  static std::mutex mu;
  static std::map<int, Cached> cache;
  // Any change of date or zone changes today's midnight, so the stored entry no longer matches and
  // is rebuilt.
  const int64_t today = dayStart(now);
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(steps);
    if (it != cache.end() && it->second.today == today) return it->second.starts;
  }
  std::vector<int64_t> starts(static_cast<std::size_t>(steps));
  // starts[0] is steps-1 days back and the last entry is today: for 7 steps, six days ago through
  // today.
  for (int k = steps - 1, i = 0; k >= 0; --k, ++i) starts[static_cast<std::size_t>(i)] = dayStartBefore(now, k);
  std::lock_guard<std::mutex> lock(mu);
  cache[steps] = Cached{today, starts};
  return starts;
}

// The empty points of a range ending with the step now falls in.
std::vector<Point> emptySteps(const RangeDef& r, Time now) {
  // Value-initialised, so steps without buckets stay at zero traffic.
  std::vector<Point> points(static_cast<std::size_t>(r.steps));
  if (r.daily) {
    const std::vector<int64_t> starts = dailyStarts(now, r.steps);
    for (std::size_t i = 0; i < points.size(); ++i) points[i].t = starts[i];
    return points;
  }
  const int64_t hour = hourStart(now);
  // For 24 steps the first point is 23 hours before the current hour start.
  for (int k = r.steps - 1, i = 0; k >= 0; --k, ++i) points[static_cast<std::size_t>(i)].t = hour - int64_t{k} * 3600;
  return points;
}

// Adds every bucket whose start is one of the steps; the steps are sorted.
void addBuckets(std::vector<Point>& points, const std::vector<bucket>& buckets) {
  // Buckets not falling exactly on a step (for example daily buckets keyed by a midnight from
  // another zone) are skipped by the binary search.
  if (points.empty()) return;
  const int64_t first = points.front().t;
  const int64_t last = points.back().t;
  for (const bucket& b : buckets) {
    if (b.t < first || b.t > last) continue;
    auto it = std::lower_bound(points.begin(), points.end(), b.t, [](const Point& p, int64_t t) { return p.t < t; });
    if (it != points.end() && it->t == b.t) {
      // Stored tx is what the server sent, which the chart shows as the peer's download.
      it->down += b.tx;
      it->up += b.rx;
    }
  }
}

}  // namespace

// ---- Free functions --------------------------------------------------------

std::string_view validRangeName(std::string_view requested) {
  for (const RangeDef& r : kRanges) {
    // Returns the view into kRanges, so it stays valid after the requested string is gone.
    if (r.name == requested) return r.name;
  }
  return kRanges[0].name;
}

Result<std::string> latencyMode(std::string_view requested) {
  if (requested.empty() || requested == "off") return std::string();
  if (requested == "active" || requested == "always") return std::string(requested);
  return fail(userError("latencyCheck must be off, active or always"));
}

// Floors Unix seconds, so hour boundaries follow UTC, not the local zone.
int64_t hourStart(Time t) { return floorDiv(t.unixSeconds(), 3600) * 3600; }

int64_t dayStart(Time t) { return localMidnight(localDate(t)); }

int64_t dayStartBefore(Time t, int64_t daysBack) {
  const CivilDate today = localDate(t);
  // Steps calendar days through the day number rather than subtracting 86400 seconds, so days of
  // 23 or 25 hours still land on a midnight.
  return localMidnight(civilFromDays(daysFromCivil(today.y, today.m, today.d) - daysBack));
}

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // The list must be non-empty, since front() and the middle are read. For {3,1,2,4} the sorted
  // middle pair 2 and 3 gives a median of 2.5.
  const double med = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), med, values.back()};
}

bool pruneLatency(peerStats& ps, Time now) {
  // 86400 is a multiple of 300, so the cut is the slot 24 hours before now's slot; that slot and
  // the ones after it stay, up to 289.
  const int64_t cut = slotStart((now - 24h).unixSeconds());
  return trimFront(ps.latency, [cut](const latBucket& b) { return b.t < cut; });
}

std::vector<latBucket> latencySeries(const peerStats& ps, Time now, int n) {
  std::vector<latBucket> slots(static_cast<std::size_t>(n));
  const int64_t last = slotStart(now.unixSeconds());
  // For n = 12 the first slot starts 55 minutes before the slot now falls in, covering the last
  // hour.
  const int64_t first = last - kLatencySlot * (n - 1);
  for (int i = 0; i < n; ++i) slots[static_cast<std::size_t>(i)].t = first + kLatencySlot * i;
  for (const latBucket& b : ps.latency) {
    // Buckets outside the window or not on a slot boundary are ignored.
    if (b.t < first || b.t > last || (b.t - first) % kLatencySlot != 0) continue;
    latBucket& slot = slots[static_cast<std::size_t>((b.t - first) / kLatencySlot)];
    slot.sent = b.sent;
    slot.lost = b.lost;
    slot.min = b.min;
    slot.med = b.med;
    slot.max = b.max;
    // Only the newest bucket still holds its round trips (record summarises older ones), so its
    // figures are worked out here.
    if (!b.rtts.empty()) {
      const Spread s = spread(b.rtts);
      slot.min = s.min;
      slot.med = s.med;
      slot.max = s.max;
    }
  }
  return slots;
}

// ---- Opening ---------------------------------------------------------------

Stats::Stats(std::string path, const Store& store, Kernel& kernel, Clock clock)
    : path_(std::move(path)), store_(store), kernel_(kernel), clock_(std::move(clock)) {}

Result<std::unique_ptr<Stats>> Stats::open(std::string path, const Store& store, Kernel& kernel, Clock clock) {
  std::unique_ptr<Stats> s(new Stats(std::move(path), store, kernel, std::move(clock)));
  Result<std::string> text = readFile(s->path_);
  // A missing file means a fresh start with empty data; any other read error stops opening.
  if (!text) {
    if (text.error().sysErrno() == ENOENT) return s;
    return fail(text.error());
  }
  Result<statsFile> data = decodeStatsFile(*text);
  if (!data) {
    // The damaged file stays until the next save replaces it.
    logError("stats file is damaged, starting fresh", {{"path", s->path_}, {"err", data.error()}});
    // data_ stays empty and dirty_ false, so the first save only happens after a change.
    return s;
  }
  s->data_ = std::move(*data);
  return s;
}

// ---- Sampling --------------------------------------------------------------

void Stats::sample() {
  const Config cfg = store_.Get();
  // Config is copied and the kernel read happens before mu_ is taken, so a slow read doesn't block
  // queries.
  Result<std::vector<PeerSample>> samples = kernel_.Sample(cfg.server.interface);
  if (!samples) {
    logDebug("stats sample failed", {{"err", samples.error()}});
    return;
  }
  // The views point into cfg, which lives until the function returns; peers without a key can't
  // match any sample.
  std::unordered_map<std::string_view, const std::string*> idByKey;
  std::unordered_set<std::string_view> configured;
  for (const Peer& p : cfg.peers) {
    configured.insert(p.id);
    if (!p.publicKey.empty()) idByKey.emplace(p.publicKey, &p.id);
  }

  // Taken once so every peer's increment in this pass lands in the same hour and day buckets.
  const Time now = clock_();
  const int64_t hour = hourStart(now);
  const int64_t day = dayStart(now);
  std::lock_guard<std::mutex> lock(mu_);
  std::unordered_set<std::string_view> seen;
  for (const PeerSample& s : *samples) {
    const auto found = idByKey.find(s.PublicKey);
    if (found == idByKey.end()) continue;
    const std::string& id = *found->second;
    // Creates the record on first sight, with zero last counters, so the first sample counts
    // everything the kernel holds.
    peerStats& ps = data_.peers[id];
    seen.insert(id);

    // Tracing: last 5000, now 7000 gives 2000; now 300 gives a negative value, so 300 is taken as
    // new.
    int64_t rx = s.RxBytes - ps.lastRx;
    int64_t tx = s.TxBytes - ps.lastTx;
    if (rx < 0 || tx < 0) {
      // The kernel's counters started over (the device or the peer was
      // recreated): everything they hold is new.
      rx = s.RxBytes;
      tx = s.TxBytes;
    }
    ps.lastRx = s.RxBytes;
    ps.lastTx = s.TxBytes;

    // Only received bytes make a peer active; this feeds the "active" probe mode.
    if (rx >= kActiveBytes) live_[id].lastActive = now;
    if (rx > 0 || tx > 0) {
      ps.totalRx += rx;
      ps.totalTx += tx;
      addToSeries(ps.hourly, hour, rx, tx);
      addToSeries(ps.daily, day, rx, tx);
    }
    // A zero handshake or empty endpoint leaves the last known value in place.
    if (!s.LastHandshake.isZero()) ps.lastHandshake = s.LastHandshake;
    if (!s.Endpoint.empty()) ps.endpoint = s.Endpoint;
    // Runs even with no traffic, so a session closes once its handshake ages past kOnlineSeconds.
    track(ps, rx, tx, now, s.LastHandshake, s.Endpoint);
    dirty_ = true;
  }

  for (auto it = data_.peers.begin(); it != data_.peers.end();) {
    // Peers removed from the config lose their stored history and live latency state.
    if (!configured.contains(it->first)) {
      live_.erase(it->first);
      it = data_.peers.erase(it);
      dirty_ = true;
      continue;
    }
    std::vector<connSession>& sessions = it->second.sessions;
    if (!seen.contains(it->first) && !sessions.empty() && sessions.back().open) {
      // The device no longer lists the peer (disabled, for example).
      sessions.back().open = false;
      dirty_ = true;
    }
    ++it;
  }
  // prune sets dirty_ itself when anything goes, so its result isn't needed here.
  prune(cfg.stats, now);
}

void Stats::track(peerStats& ps, int64_t rx, int64_t tx, Time now, Time handshake, const std::string& endpoint) {
  connSession* current = !ps.sessions.empty() && ps.sessions.back().open ? &ps.sessions.back() : nullptr;
  // A handshake 200 s old is past the 180 s limit, so the open session is closed and none is
  // started.
  const bool active = !handshake.isZero() && now - handshake < std::chrono::seconds(kOnlineSeconds);
  if (!active) {
    if (current != nullptr) current->open = false;
    return;
  }
  if (current != nullptr && !endpoint.empty() && endpointHost(current->endpoint) != endpointHost(endpoint)) {
    // Roamed to another address; a new port on the same host is the same
    // connection (NAT rebinding).
    current->open = false;
    current = nullptr;
  }
  if (current == nullptr) {
    connSession s;
    // A handshake stamped after now is clamped so a session never starts in the future.
    s.start = handshake > now ? now : handshake;
    s.open = true;
    s.endpoint = endpoint;
    s.geo = lookup(endpoint);
    ps.sessions.push_back(std::move(s));
    if (ps.sessions.size() > kMaxSessions) {
      // Oldest sessions go first once there are more than 1000.
      ps.sessions.erase(ps.sessions.begin(),
                        ps.sessions.begin() + static_cast<std::ptrdiff_t>(ps.sessions.size() - kMaxSessions));
    }
    // Taken again after the erase, since erase moves the elements.
    current = &ps.sessions.back();
  }
  if (!endpoint.empty()) current->endpoint = endpoint;
  current->end = now;
  current->rx += rx;
  current->tx += tx;
}

bool Stats::prune(const StatsConfig& cfg, Time now) {
  // At least one hour and one day stay, so a setting of 0 still keeps the current buckets.
  const int64_t hours = std::max<int64_t>(cfg.hourlyHours, 1);
  const int64_t days = std::max<int64_t>(cfg.dailyDays, 1);
  const int64_t hourCut = hourStart(now) - (hours - 1) * 3600;
  // For 30 days the cut is the local midnight 29 days back, so today and 29 earlier days stay.
  const int64_t dayCut = dayStartBefore(now, days - 1);
  bool changed = false;
  for (auto& [id, ps] : data_.peers) {
    changed |= trimFront(ps.hourly, [hourCut](const bucket& b) { return b.t < hourCut; });
    changed |= trimFront(ps.daily, [dayCut](const bucket& b) { return b.t < dayCut; });
    changed |= trimFront(ps.sessions,
                         [dayCut](const connSession& s) { return !s.open && s.end.unixSeconds() < dayCut; });
    changed |= pruneLatency(ps, now);
  }
  if (changed) dirty_ = true;
  return changed;
}

void Stats::save() {
  // A copy taken under the lock is the consistent snapshot; encoding it
  // costs twenty times as long and happens after the lock is released.
  statsFile snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dirty_) return;
    snapshot = data_;
    // Cleared with the snapshot, so changes made during the encoding mark the data again for the
    // next save.
    dirty_ = false;
  }
  const std::string text = statsFileText(snapshot);
  // Written with mode 0600 through writeFileAtomic.
  if (Status s = writeFileAtomic(path_, std::string_view(text), 0600); !s) {
    logError("saving stats failed", {{"err", s.error()}});
  }
}

void Stats::Run(const StopSignal& stop) {
  using clock = std::chrono::steady_clock;
  sample();
  // A steady clock keeps the schedule from moving with wall-clock changes.
  clock::time_point nextSample = clock::now() + kSampleEvery;
  clock::time_point nextSave = clock::now() + kSaveEvery;
  // The loop goes on while waitFor returns false; it wakes at the sooner of the next sample and
  // the next save.
  while (!stop.waitFor(std::min(nextSample, nextSave) - clock::now())) {
    const clock::time_point now = clock::now();
    if (now >= nextSample) {
      sample();
      // A pass that overran a tick skips it rather than catching up.
      while (nextSample <= clock::now()) nextSample += kSampleEvery;
    }
    if (now >= nextSave) {
      save();
      while (nextSave <= clock::now()) nextSave += kSaveEvery;
    }
  }
  // One last pass and save so the latest counters reach the file.
  sample();
  save();
}

void Stats::Forget(const std::string& peerID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.peers.find(peerID);
  if (it == data_.peers.end()) return;
  // Zero last counters make the next sample count the new key's counters from their start instead
  // of subtracting the old ones.
  it->second.lastRx = 0;
  it->second.lastTx = 0;
  it->second.endpoint.clear();
  dirty_ = true;
}

std::optional<GeoInfo> Stats::lookup(std::string_view endpoint) const {
  // geo_ is atomic, so it is read without mu_.
  const Geo* geo = geo_.load();
  if (geo == nullptr || endpoint.empty()) return std::nullopt;
  return geo->Lookup(endpoint);
}

statsFile Stats::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

// ---- Queries ---------------------------------------------------------------

std::vector<Point> Stats::series(const std::optional<std::vector<std::string>>& peerIDs,
                                 std::string_view range) const {
  const RangeDef& r = rangeDef(range);
  // The empty steps are built before mu_ is taken, since daily ones go through the zone rules.
  std::vector<Point> points = emptySteps(r, clock_());
  std::lock_guard<std::mutex> lock(mu_);
  auto add = [&](const peerStats& ps) { addBuckets(points, r.daily ? ps.daily : ps.hourly); };
  if (!peerIDs) {
    for (const auto& [id, ps] : data_.peers) add(ps);
  } else {
    for (const std::string& id : *peerIDs) {
      if (auto it = data_.peers.find(id); it != data_.peers.end()) add(it->second);
    }
  }
  return points;
}

PeerSummary Stats::Summary(const std::string& peerID) const {
  PeerSummary out;
  const std::optional<std::vector<std::string>> one{{peerID}};
  // series takes mu_ itself and std::mutex isn't recursive, so these sums come before the lock
  // below.
  for (const Point& p : series(one, "24h")) {
    out.down24h += p.down;
    out.up24h += p.up;
  }
  for (const Point& p : series(one, "30d")) {
    out.down30d += p.down;
    out.up30d += p.up;
  }
  const Time now = clock_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = data_.peers.find(peerID);
    if (it != data_.peers.end()) {
      const peerStats& ps = it->second;
      // Directions flip into the peer's view: the server's tx is the peer's download.
      out.downTotal = ps.totalTx;
      out.upTotal = ps.totalRx;
      out.endpoint = ps.endpoint;
      if (!ps.lastHandshake.isZero()) {
        out.lastHandshake = ps.lastHandshake;
        out.online = now - ps.lastHandshake < std::chrono::seconds(kOnlineSeconds);
      }
      if (!ps.sessions.empty()) {
        const connSession& last = ps.sessions.back();
        // The stored location is only used while the open session's host still matches the latest
        // endpoint; otherwise a fresh lookup follows.
        if (last.open && last.geo && endpointHost(last.endpoint) == endpointHost(ps.endpoint)) out.location = last.geo;
      }
      out.latency = latencyView(peerID, ps, now);
    }
  }
  // Looked up after mu_ is released.
  if (!out.location && !out.endpoint.empty()) out.location = lookup(out.endpoint);
  return out;
}

std::vector<SessionView> Stats::Sessions(const std::string& peerID, std::size_t limit) const {
  std::vector<connSession> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = data_.peers.find(peerID);
    if (it != data_.peers.end()) {
      const auto& all = it->second.sessions;
      // The newest n are copied under the lock; a limit of 0 gives an empty list, and the views
      // are built after release.
      const std::size_t n = std::min(limit, all.size());
      sessions.assign(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
    }
  }
  std::vector<SessionView> out;
  out.reserve(sessions.size());
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    SessionView v;
    v.start = it->start;
    v.end = it->end;
    v.open = it->open;
    v.seconds = wholeSeconds(it->start, it->end);
    v.endpoint = it->endpoint;
    v.ip = std::string(endpointHost(it->endpoint));
    // A session stored without location is looked up now.
    v.geo = it->geo ? it->geo : lookup(it->endpoint);
    v.down = it->tx;
    v.up = it->rx;
    out.push_back(std::move(v));
  }
  return out;
}

// ---- Latency -----------------------------------------------------------------

void Stats::RunPings(const StopSignal& stop) {
  using clock = std::chrono::steady_clock;
  // The first round comes kPingEvery after the start, not at once.
  clock::time_point next = clock::now() + kPingEvery;
  while (!stop.waitFor(next - clock::now())) {
    pingRound();
    while (next <= clock::now()) next += kPingEvery;
  }
}

std::map<IPAddr, std::string> Stats::pingTargets(const Config& cfg, Time now) {
  std::map<IPAddr, std::string> targets;
  for (const Peer& p : cfg.peers) {
    if (!p.enabled || p.publicKey.empty() || p.latencyCheck.empty()) continue;
    auto it = data_.peers.find(p.id);
    if (it == data_.peers.end() || it->second.lastHandshake.isZero()) continue;
    // live_[p.id] creates an entry with a zero lastActive on first use, so a peer never seen with
    // 1024 received bytes counts as idle.
    if (p.latencyCheck == "active" && now - live_[p.id].lastActive > 2min) continue;
    std::optional<IPAddr> addr = IPAddr::parse(p.ipv4);
    if (!addr || !addr->is4()) continue;
    // Keyed by address, so a later peer sharing an address replaces the earlier one.
    targets[*addr] = p.id;
  }
  return targets;
}

void Stats::pingRound() {
  const Config cfg = store_.Get();
  std::map<IPAddr, std::string> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    targets = pingTargets(cfg, clock_());
  }
  if (targets.empty()) return;

  // One time for the whole round, taken before the probe, so every result lands in the same slot.
  const Time at = clock_();
  std::vector<IPAddr> addrs;
  addrs.reserve(targets.size());
  for (const auto& [addr, id] : targets) addrs.push_back(addr);
  Result<std::map<IPAddr, std::chrono::nanoseconds>> replies = kernel_.Ping(addrs, kPingTimeout);

  std::lock_guard<std::mutex> lock(mu_);
  // Logged only when the state changes: the first failure and the first success after one.
  if (!replies && !pingErr_) {
    logWarn("latency check failed", {{"err", replies.error()}});
  } else if (replies && pingErr_) {
    logInfo("latency check works again");
  }
  if (!replies) {
    // A round that could not probe counts as neither sent nor lost.
    pingErr_ = replies.error().message();
    return;
  }
  pingErr_.reset();
  for (const auto& [addr, id] : targets) {
    auto it = replies->find(addr);
    // A target without a reply counts as lost, with a round trip of 0.
    record(id, at, it != replies->end() ? it->second : std::chrono::nanoseconds(0), it != replies->end());
  }
}

void Stats::record(const std::string& peerID, Time at, std::chrono::nanoseconds rtt, bool ok) {
  peerStats& ps = data_.peers[peerID];
  const int64_t slot = slotStart(at.unixSeconds());
  const double ms = roundTripMs(rtt);
  // A new slot first summarises the previous bucket's round trips into min, median and max and
  // frees them, so only the newest bucket holds raw values.
  if (ps.latency.empty() || ps.latency.back().t != slot) {
    if (!ps.latency.empty()) {
      latBucket& last = ps.latency.back();
      if (!last.rtts.empty()) {
        const Spread s = spread(last.rtts);
        last.min = s.min;
        last.med = s.med;
        last.max = s.max;
      }
      last.rtts = {};
    }
    ps.latency.push_back(latBucket{slot, 0, 0, 0, 0, 0, {}});
  }
  latBucket& current = ps.latency.back();
  ++current.sent;
  if (ok) {
    current.rtts.push_back(ms);
  } else {
    ++current.lost;
  }

  latLive& live = live_[peerID];
  while (!live.recent.empty() && at - live.recent.front().t >= 5min) live.recent.pop_front();
  live.recent.push_back(latSample{at, ms, ok});
  dirty_ = true;
}

std::optional<LatencyView> Stats::latencyView(const std::string& peerID, const peerStats& ps, Time now) const {
  if (ps.latency.empty()) return std::nullopt;
  LatencyView v;
  int64_t sent = 0;
  int64_t lost = 0;
  std::vector<double> rtts;
  auto live = live_.find(peerID);
  // The live window is preferred; it is empty after a restart until the first round.
  if (live != live_.end() && !live->second.recent.empty()) {
    const auto& recent = live->second.recent;
    v.at = recent.back().t;
    sent = static_cast<int64_t>(recent.size());
    for (const latSample& s : recent) {
      if (s.ok) {
        rtts.push_back(s.ms);
      } else {
        ++lost;
      }
    }
  } else {
    // Nothing probed since the start: the last stored slot speaks.
    const latBucket& b = ps.latency.back();
    const Time end = Time::fromUnix(b.t + kLatencySlot);
    v.at = end > now ? now : end;
    sent = b.sent;
    lost = b.lost;
    rtts = b.rtts;
    // A summarised bucket gives its three figures back as a list, which spread returns unchanged:
    // {5, 8, 20} gives 5, 8, 20.
    if (rtts.empty() && lost < sent) rtts = {b.min, b.med, b.max};
  }
  if (!rtts.empty()) {
    const Spread s = spread(std::move(rtts));
    v.min = s.min;
    v.ms = s.med;
    v.max = s.max;
  }
  // Integer percent, rounded down: 1 lost of 3 gives 33.
  if (sent > 0) v.loss = lost * 100 / sent;
  const std::vector<latBucket> slots = latencySeries(ps, now, static_cast<int>(v.spark.size()));
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // A slot where every probe was lost, or none was sent, stays empty in the sparkline.
    if (slots[i].lost < slots[i].sent) v.spark[i] = slots[i].med;
  }
  return v;
}

std::vector<latBucket> Stats::LatencyHistory(const std::string& peerID) const {
  const Time now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.peers.find(peerID);
  // An unknown peer gets 288 empty slots rather than an error.
  return latencySeries(it != data_.peers.end() ? it->second : peerStats{}, now, kLatencyHistorySlots);
}

std::optional<Check> Stats::PingCheck(const Config& cfg) const {
  const bool applies =
      std::any_of(cfg.peers.begin(), cfg.peers.end(), [](const Peer& p) { return p.enabled && !p.latencyCheck.empty(); });
  if (!applies) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // pingErr_ holds the last failed round's message until a round succeeds.
  if (pingErr_) return Check{"Latency check", false, *pingErr_};
  return Check{"Latency check", true, "ping through the tunnel works"};
}

}  // namespace tq
