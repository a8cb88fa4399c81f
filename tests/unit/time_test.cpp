#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "util/time.h"

namespace tq {
namespace {

TEST(Time, ZeroTimeIsTheFirstInstantOfYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.unixSeconds(), -62135596800);
  EXPECT_EQ(Time::fromUnix(-62135596800), zero);
  EXPECT_FALSE(Time::fromUnix(-62135596800, 1).isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(Time, FormatsInUTCWithoutTrailingFractionZeros) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1781499861, 0, "2026-06-15T05:04:21Z"},
      {1781499861, 500000000, "2026-06-15T05:04:21.5Z"},
      {1781499861, 120000000, "2026-06-15T05:04:21.12Z"},
      {1781499861, 1, "2026-06-15T05:04:21.000000001Z"},
      {1781499861, 999999999, "2026-06-15T05:04:21.999999999Z"},
      {1709164800, 0, "2024-02-29T00:00:00Z"},  // leap day
      {951782400, 0, "2000-02-29T00:00:00Z"},   // leap day of a year divisible by 400
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Time t = Time::fromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.rfc3339(), c.want);
    EXPECT_EQ(t.unixSeconds(), c.sec);
    EXPECT_EQ(t.nanos(), c.nsec);
  }
}

TEST(Time, ParsesFractionsAndOffsets) {
  struct Case {
    std::string in;
    int64_t sec;
    int32_t nsec;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-06-15T05:04:21Z", 1781499861, 0},
      {"2026-06-15T05:04:21.5Z", 1781499861, 500000000},
      {"2026-06-15T05:04:21.000000001Z", 1781499861, 1},
      {"2026-06-15T05:04:21.123456789Z", 1781499861, 123456789},
      {"2026-06-15T05:04:21.100Z", 1781499861, 100000000},
      {"2026-06-15T07:04:21+02:00", 1781499861, 0},
      {"2026-06-14T23:34:21.25-05:30", 1781499861, 250000000},
      {"2026-06-15T05:04:21+00:00", 1781499861, 0},
      {"2026-06-15T05:04:21-00:00", 1781499861, 0},
      {"1970-01-01T00:59:59+01:00", -1, 0},  // the offset moves it across the epoch
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"0001-01-01T01:00:00+01:00", -62135596800, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"2024-02-29T12:00:00Z", 1709208000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = Time::parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->unixSeconds(), c.sec);
    EXPECT_EQ(t->nanos(), c.nsec);
  }
  EXPECT_TRUE(Time::parseRFC3339("0001-01-01T00:00:00Z")->isZero());
}

TEST(Time, RejectsInvalidTexts) {
  const std::string bad[] = {
      "",
      "yesterday",
      "2026-06-15",
      "2026-06-15T05:04:21",             // no zone
      "2026-06-15 05:04:21Z",            // blank instead of T
      "2026-06-15t05:04:21Z",
      "2026-06-15T05:04:21z",
      "26-06-15T05:04:21Z",
      "2026-6-15T05:04:21Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",            // not a leap year
      "1900-02-29T00:00:00Z",            // divisible by 100, not by 400
      "2026-06-15T24:00:00Z",
      "2026-06-15T05:60:00Z",
      "2026-06-15T05:04:60Z",            // leap seconds are not stored
      "2026-06-15T05:04:21.Z",
      "2026-06-15T05:04:21.1234567891Z",  // ten fraction digits
      "2026-06-15T05:04:21,5Z",
      "2026-06-15T05:04:21+0200",
      "2026-06-15T05:04:21+2:00",
      "2026-06-15T05:04:21+24:00",
      "2026-06-15T05:04:21+02:60",
      "2026-06-15T05:04:21Z ",
      " 2026-06-15T05:04:21Z",
      "2026-06-15T05:04:21ZZ",
      "-001-01-01T00:00:00Z",
      "0000-12-31T23:59:59Z",
      "0001-01-01T00:00:00+00:01",       // before year 1 in UTC
      "9999-12-31T23:59:59-00:01",       // after year 9999 in UTC
      "+2026-06-15T05:04:21Z",
      std::string("2026-06-15T05:04:21Z\0", 21),
  };
  for (const auto& in : bad) {
    SCOPED_TRACE(in);
    Result<Time> t = Time::parseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << t->rfc3339();
    EXPECT_TRUE(t.error().message().starts_with("parse time \"")) << t.error().message();
  }
  EXPECT_EQ(Time::parseRFC3339("soon").error().message(),
            "parse time \"soon\": not in the form YYYY-MM-DDTHH:MM:SSZ");
  EXPECT_EQ(Time::parseRFC3339("2026-02-30T00:00:00Z").error().message(),
            "parse time \"2026-02-30T00:00:00Z\": day out of range");
}

TEST(Time, FormatAndParseRoundTripAcrossTheWholeRange) {
  std::mt19937_64 rng(20260615);
  std::uniform_int_distribution<int64_t> secs(-62135596800, 253402300799);
  std::uniform_int_distribution<int32_t> nanos(0, 999999999);
  for (int i = 0; i < 2000; ++i) {
    const Time t = Time::fromUnix(secs(rng), i % 3 == 0 ? 0 : nanos(rng));
    Result<Time> back = Time::parseRFC3339(t.rfc3339());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(*back, t) << t.rfc3339();
  }
}

TEST(Time, OrdersByInstant) {
  const Time a = Time::fromUnix(100, 5);
  const Time b = Time::fromUnix(100, 6);
  const Time c = Time::fromUnix(101, 0);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(Time(), Time::fromUnix(-1));
  EXPECT_EQ(*Time::parseRFC3339("2026-06-15T07:04:21+02:00"), *Time::parseRFC3339("2026-06-15T05:04:21Z"));
}

TEST(Time, NowIsARecentNormalisedInstant) {
  const Time now = Time::now();
  EXPECT_GT(now.unixSeconds(), 1'700'000'000);  // after November 2023
  EXPECT_GE(now.nanos(), 0);
  EXPECT_LE(now.nanos(), 999999999);
}

TEST(Time, DifferencesAndShifts) {
  using namespace std::chrono_literals;
  const Time t = Time::fromUnix(1781091296, 900000000);
  EXPECT_EQ(t + 200ms, Time::fromUnix(1781091297, 100000000));
  EXPECT_EQ(t - 1900ms, Time::fromUnix(1781091295, 0));
  EXPECT_EQ((t + 3min) - t, std::chrono::nanoseconds(180s));
  EXPECT_EQ(t - (t + 1ns), -1ns);
  EXPECT_EQ(Time::fromUnix(5, 100) - Time::fromUnix(4, 999999999), 101ns);
  // The zero time is far beyond a nanosecond count: the distance saturates
  // instead of wrapping around.
  EXPECT_EQ(t - Time(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time() - t, std::chrono::nanoseconds::min());
  EXPECT_GT(t - Time(), std::chrono::nanoseconds(2min));
}

}  // namespace
}  // namespace tq
