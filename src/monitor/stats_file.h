// stats.json: the persisted traffic history of every peer, and its codec.
//
// The records are plain values named after the file's keys; the service's
// statistics object owns one statsFile and rewrites the file from it (with
// writeFileAtomic, so a crash leaves the old or the new history, never a
// mix). Nothing here locks, reads the kernel or looks up locations.
//
// Conventions of the file:
//  - `rx` is what the server received from the peer, `tx` what it sent to
//    the peer; byte counts are signed 64-bit integers;
//  - bucket and slot starts (`t`) are Unix seconds;
//  - instants are RFC 3339 texts in the host's local zone with up to nine
//    fraction digits ("2025-03-01T14:05:09.123456789+01:00"); the zero
//    instant, meaning "never", is always "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "monitor/geo_info.h"
#include "util/error.h"
#include "util/time.h"

namespace tq {

// The only format version this code reads and writes.
inline constexpr int64_t kStatsFileVersion = 1;

// Traffic of one period: a clock hour (t a multiple of 3600) or a local
// calendar day (t the local midnight).
struct bucket {
  int64_t t = 0;
  int64_t rx = 0;
  int64_t tx = 0;

  friend bool operator==(const bucket&, const bucket&) = default;
};

// One period of continuous activity from one endpoint host.
struct connSession {
  Time start;            // the handshake that opened it
  Time end;              // the last sample at which it was active
  bool open = false;     // still current; only a peer's last session can be
  std::string endpoint;  // latest host:port seen during it; may be empty
  int64_t rx = 0;
  int64_t tx = 0;
  std::optional<GeoInfo> geo;  // looked up when it began; none when not

  friend bool operator==(const connSession&, const connSession&) = default;
};

// Latency probes of one five-minute slot (t a multiple of 300). The
// summary (min, med, max, in milliseconds) is set when the slot closes;
// until then rtts holds every round trip of the slot. 0 means "none".
struct latBucket {
  int64_t t = 0;
  int64_t sent = 0;
  int64_t lost = 0;
  double min = 0;
  double med = 0;
  double max = 0;
  std::vector<double> rtts;

  friend bool operator==(const latBucket&, const latBucket&) = default;
};

// Everything kept about one peer. All lists are oldest first.
struct peerStats {
  int64_t lastRx = 0;   // the kernel's cumulative counters at the last
  int64_t lastTx = 0;   // sample: the baseline for the next increment
  int64_t totalRx = 0;  // sums of all increments ever
  int64_t totalTx = 0;
  Time lastHandshake;    // zero when the kernel never reported one
  std::string endpoint;  // latest host:port ("[v6]:port"); empty if never
  std::vector<bucket> hourly;
  std::vector<bucket> daily;
  std::vector<connSession> sessions;
  std::vector<latBucket> latency;

  friend bool operator==(const peerStats&, const peerStats&) = default;
};

// The whole of stats.json.
struct statsFile {
  // As read from the file; encoding always writes kStatsFileVersion.
  int64_t version = kStatsFileVersion;
  // Keyed by the peer's id, not its public key.
  std::map<std::string, peerStats> peers;

  friend bool operator==(const statsFile&, const statsFile&) = default;
};

// The file's text: one line of JSON and a newline. Keys come in the order
// of the records above (peers sorted by id); `hourly` and `daily` are null
// when empty; `sessions`, `latency`, `rtts`, a false `open`, an absent
// `geo`, empty GeoInfo members and zero min/med/max are left out.
std::string encodeStatsFile(const statsFile& data);

// The same document as a JSON value.
boost::json::value statsFileJSON(const statsFile& data);

// The document as the service writes it: indentedJSON of statsFileJSON,
// built one peer at a time.
std::string statsFileText(const statsFile& data);

// A location in the file's form (empty members left out), for API answers.
boost::json::value geoInfoJSON(const GeoInfo& geo);
// A latency slot in the file's form without its raw round trips.
boost::json::value latBucketJSON(const latBucket& b);

// Reads a file's text. Tolerant of what older or hand-edited files hold:
// a missing key or null leaves the zero value (version 1 for `version`),
// unknown keys are ignored, keys other than peer ids match ignoring ASCII
// case. A value of the wrong type, an integer with a fraction or out of
// range, a bad time text or text that is not JSON fails the whole decode,
// naming where: "peers.<id>.hourly[2].rx: expected an integer, got a string".
Result<statsFile> decodeStatsFile(std::string_view text);

}  // namespace tq
