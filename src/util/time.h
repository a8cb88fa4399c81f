// An instant in UTC with nanosecond precision, from year 1 to year 9999.
//
// The default value is the zero time, the first instant of year 1 in UTC
// ("0001-01-01T00:00:00Z"): stored records use it for "never".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tq {

class Time {
 public:
  constexpr Time() = default;

  // The current wall-clock time.
  static Time now();

  // The instant `sec` seconds and `nsec` nanoseconds (0..999999999) after
  // 1970-01-01T00:00:00Z; sec may be negative.
  static Time fromUnix(int64_t sec, int32_t nsec = 0);

  int64_t unixSeconds() const { return sec_ - kUnixToInternal; }
  int32_t nanos() const { return nsec_; }
  bool isZero() const { return sec_ == 0 && nsec_ == 0; }

  // RFC 3339 in UTC with the suffix Z and the fraction's trailing zeros
  // dropped: "2026-12-15T05:04:21.5Z", "0001-01-01T00:00:00Z".
  std::string rfc3339() const;

  // RFC 3339 in the host's local time zone, in the same form as rfc3339
  // but with the zone's offset at this instant ("2026-12-15T06:04:21.5+01:00");
  // "Z" when that offset is zero. Offsets with seconds (old local mean
  // times) are cut to whole minutes, as the format has no room for them.
  std::string rfc3339Local() const;

  // Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with up to
  // nine fraction digits; an offset is converted to UTC. Errors name the
  // text ("parse time \"x\": ...").
  static Result<Time> parseRFC3339(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixToInternal = 62135596800;

  // The instant's fields shifted east by offsetSec, then the zone suffix.
  std::string format(int64_t offsetSec) const;

  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
};

// How much later a is than b (negative when earlier), saturating at the
// limits of a 64-bit nanosecond count (about 292 years), so a comparison
// with the zero time stays meaningful.
std::chrono::nanoseconds operator-(const Time& a, const Time& b);

// The instant d after (or before) t.
Time operator+(const Time& t, std::chrono::nanoseconds d);
Time operator-(const Time& t, std::chrono::nanoseconds d);

}  // namespace tq
