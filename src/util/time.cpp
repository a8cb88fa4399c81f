/*
 * Converts between Time's internal pair and Unix time, RFC 3339 text (UTC or local) and chrono
 * durations. The internal pair is seconds since 0001-01-01T00:00:00Z plus a nanosecond count.
 * fromUnix and parseRFC3339 both keep nsec_ in 0..999999999 using floor division, so instants
 * before 1970 still carry a non-negative fraction. Formatting and parsing go through std::chrono
 * civil dates by shifting day counts by kUnixDaysFromYear1. format needs results inside years
 * 1..9999, which parseRFC3339 and rfc3339Local check.
 */
#include "util/time.h"

#include <chrono>
#include <ctime>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "util/strings.h"

namespace tq {
namespace {

namespace chr = std::chrono;

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01 (sys_days counts from the latter).
constexpr int64_t kUnixDaysFromYear1 = 719162;
// Ties this day count to Time::kUnixToInternal: 719162 * 86400 = 62135596800.
static_assert(kUnixDaysFromYear1 * kSecondsPerDay == 62135596800);

// Seconds from 0001-01-01T00:00:00Z to 10000-01-01T00:00:00Z.
constexpr int64_t kYear10000 =
    (chr::sys_days{chr::year{10000} / 1 / 1} - chr::sys_days{chr::year{1} / 1 / 1}).count() * kSecondsPerDay;

// Floor division and its non-negative remainder, for instants before 1970.
constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
// floorDiv(-1, 1000000000) is -1 and floorMod gives 999999999, so -1 ns splits into second -1 plus
// 999999999 ns.
constexpr int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Reads exactly n decimal digits at text[pos]; false when any is missing.
bool readDigits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  // The length is checked first, so a short text fails instead of being read past its end.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}

bool charAt(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

Time Time::now() {
  const auto since = chr::system_clock::now().time_since_epoch();
  const int64_t ns = chr::duration_cast<chr::nanoseconds>(since).count();
  // Splitting with floor rather than truncation keeps the fraction non-negative even for a clock
  // set before 1970.
  return fromUnix(floorDiv(ns, 1'000'000'000), static_cast<int32_t>(floorMod(ns, 1'000'000'000)));
}

Time Time::fromUnix(int64_t sec, int32_t nsec) {
  // Tolerate a nanosecond count outside 0..999999999 by carrying it into
  // the seconds, so the stored pair is always normalised.
  Time t;
  // fromUnix(0, -1) gives sec_ = kUnixToInternal - 1 and nsec_ = 999999999.
  t.sec_ = sec + kUnixToInternal + floorDiv(nsec, 1'000'000'000);
  t.nsec_ = static_cast<int32_t>(floorMod(nsec, 1'000'000'000));
  return t;
}

std::string Time::rfc3339() const { return format(0); }

std::string Time::rfc3339Local() const {
  // localtime_r reads the zone rules once (TZ or /etc/localtime) and then
  // only looks them up, so this is cheap enough for every log record.
  const time_t t = static_cast<time_t>(unixSeconds());
  struct tm local {};
  // If the local conversion fails, the time is printed in UTC.
  if (::localtime_r(&t, &local) == nullptr) return format(0);
  // Division truncates toward zero, which drops the seconds part of the offset: -3996 becomes
  // -3960.
  int64_t offset = local.tm_gmtoff / 60 * 60;
  // Shifting must not leave years 1..9999, which format cannot print.
  if (sec_ + offset < 0 || sec_ + offset >= kYear10000) offset = 0;
  return format(offset);
}

std::string Time::format(int64_t offsetSec) const {
  const int64_t local = sec_ + offsetSec;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = floorMod(local, kSecondsPerDay);
  // Moves the day count from the year-1 origin to sys_days' 1970 origin.
  const chr::year_month_day ymd{chr::sys_days{chr::days{days - kUnixDaysFromYear1}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09}", nsec_);
    // Drops trailing zeros: 500000000 prints as "500000000" and is cut to "5".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offsetSec == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately from the magnitude: -3600 gives 60 minutes and "-01:00".
    const int64_t minutes = (offsetSec < 0 ? -offsetSec : offsetSec) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetSec < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

Result<Time> Time::parseRFC3339(std::string_view text) {
  // Every error message names the whole input text.
  const auto bad = [&](std::string_view why) { return fail(errorf("parse time {}: {}", quote(text), why)); };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The date and time sit at fixed positions 0..18; any other layout fails here.
  if (!readDigits(text, 0, 4, year) || !charAt(text, 4, '-') || !readDigits(text, 5, 2, month) ||
      !charAt(text, 7, '-') || !readDigits(text, 8, 2, day) || !charAt(text, 10, 'T') ||
      !readDigits(text, 11, 2, hour) || !charAt(text, 13, ':') || !readDigits(text, 14, 2, minute) ||
      !charAt(text, 16, ':') || !readDigits(text, 17, 2, second)) {
    return bad("not in the form YYYY-MM-DDTHH:MM:SSZ");
  }
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // "0000" has the right digits but lies before the internal origin, year 1.
  if (year < 1) return bad("year out of range");
  // ok() checks the day against the month length, including leap years: 2023-02-29 fails.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");

  std::size_t pos = 19;
  int32_t nsec = 0;
  if (charAt(text, pos, '.')) {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return bad("more than nine fraction digits");
      nsec = nsec * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return bad("missing fraction digits after \".\"");
    // Scales the fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (std::size_t i = digits; i < 9; ++i) nsec *= 10;
  }

  int64_t offset = 0;  // seconds east of UTC
  if (charAt(text, pos, 'Z')) {
    ++pos;
  } else if (charAt(text, pos, '+') || charAt(text, pos, '-')) {
    int oh = 0, om = 0;
    if (!readDigits(text, pos + 1, 2, oh) || !charAt(text, pos + 3, ':') || !readDigits(text, pos + 4, 2, om)) {
      return bad("invalid zone offset, want Z, +HH:MM or -HH:MM");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // The sign applies to the whole offset: "+01:30" is 5400 seconds east, and it is subtracted
    // below to reach UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone, want Z, +HH:MM or -HH:MM");
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != text.size()) return bad(fmt::format("extra text {}", quote(text.substr(pos))));

  const int64_t days = chr::sys_days{ymd}.time_since_epoch().count() + kUnixDaysFromYear1;
  Time t;
  // "1970-01-01T01:00:00+01:00" gives 719162 days * 86400 + 3600 - 3600 = 62135596800, which is
  // Unix second 0.
  t.sec_ = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nsec_ = nsec;
  // An offset can move an instant near either end out of years 1..9999.
  if (t.sec_ < 0 || t.sec_ >= kYear10000) return bad("outside years 1 to 9999 in UTC");
  return t;
}

std::chrono::nanoseconds operator-(const Time& a, const Time& b) {
  using ns = std::chrono::nanoseconds;
  // One second below the largest whole-second count leaves room for the nanosecond difference of
  // up to ±999999999 without overflow.
  constexpr int64_t kLimitSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  const int64_t sec = a.unixSeconds() - b.unixSeconds();
  if (sec > kLimitSec) return ns::max();
  if (sec < -kLimitSec) return ns::min();
  // The nanosecond difference may be negative; added to the scaled seconds, the result is exact.
  return ns(sec * 1'000'000'000 + (a.nanos() - b.nanos()));
}

Time operator+(const Time& t, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // floorMod keeps the added part in 0..999999999, so the sum stays under 2000000000, which fits
  // int32; fromUnix carries the excess into the seconds.
  return Time::fromUnix(t.unixSeconds() + floorDiv(n, 1'000'000'000),
                        t.nanos() + static_cast<int32_t>(floorMod(n, 1'000'000'000)));
}

Time operator-(const Time& t, std::chrono::nanoseconds d) {
  // Negating the most negative count would overflow; one nanosecond less
  // changes nothing that matters at that distance.
  const int64_t n = d.count();
  return t + std::chrono::nanoseconds(n == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -n);
}

}  // namespace tq
