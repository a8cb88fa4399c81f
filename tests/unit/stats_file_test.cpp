/*
 * Checks the stats file codec. encodeStatsFile writes one compact JSON line ending in a newline,
 * with times as RFC 3339 texts in the local zone's offset, and statsFileText writes the same value
 * indented through statsFileJSON. decodeStatsFile reads both back to an equal statsFile, tolerates
 * missing, null and unknown keys, and rejects values of the wrong type with a message naming their
 * dotted path. ScopedTZ fixes the local zone for one test, and a seeded fuzz loop checks that
 * mutated text either fails with a message or round-trips.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <time.h>

#include "monitor/stats_file.h"
#include "support/scoped_tz.h"
#include "util/json.h"

namespace tq {
namespace {

using testing::ScopedTZ;

Time at(std::string_view text) { return *Time::parseRFC3339(text); }

// One peer with nothing yet next to one with every kind of record: a
// closed session with a partial location, an open one without, a closed
// and an open latency slot.
statsFile smallFile() {
  statsFile f;
  peerStats& b = f.peers["b-peer"];  // inserted first, written second
  b.lastRx = 5000;
  b.lastTx = 7000;
  b.totalRx = 123456789012;
  b.totalTx = 42;
  b.lastHandshake = at("2025-03-01T13:05:09.123456789Z");
  b.endpoint = "[2001:db8::1]:51820";
  // A bucket is {t, rx, tx}, with t in Unix seconds.
  b.hourly = {{1740830400, 10, 20}};
  // When written, the closed session has no "open" key and its geo shows only the non-empty
  // fields, country and asn; the open session without geo has no geo key at all.
  b.sessions = {
      connSession{at("2025-03-01T13:05:09Z"), at("2025-07-01T12:00:00.5Z"), false, "198.51.100.7:4500", 1, 2,
                  GeoInfo{"DE", "", 3320, ""}},
      connSession{at("2025-07-01T12:30:00Z"), at("2025-07-01T12:35:00Z"), true, "", 0, 0, std::nullopt},
  };
  // A latBucket is {t, sent, lost, min, med, max, rtts}: the closed slot is written with min, med
  // and max and no rtts, the open one with its raw rtts and no summary.
  b.latency = {
      latBucket{1740834000, 10, 1, 1.5, 2, 12.345, {}},
      latBucket{1740834300, 2, 0, 0, 0, 0, {0.25, 3}},
  };
  // operator[] adds a peer with default values. When written, its zero handshake appears as the
  // zero time in UTC, its empty hourly and daily lists as null, and its sessions and latency keys
  // are left out.
  f.peers["a-peer"];
  return f;
}

// Each time is shown in the Berlin offset of its own instant, +01:00 or +02:00, and its fraction
// uses only the digits it needs, as .5 or .123456789. The whole text is compared, trailing newline
// included.
TEST(StatsFile, WritesTheExactTextInTheLocalZone) {
  ScopedTZ tz("Europe/Berlin");
  const std::string want =
      R"({"version":1,"peers":{)"
      R"("a-peer":{"lastRx":0,"lastTx":0,"totalRx":0,"totalTx":0,"lastHandshake":"0001-01-01T00:00:00Z",)"
      R"("endpoint":"","hourly":null,"daily":null},)"
      R"("b-peer":{"lastRx":5000,"lastTx":7000,"totalRx":123456789012,"totalTx":42,)"
      R"("lastHandshake":"2025-03-01T14:05:09.123456789+01:00","endpoint":"[2001:db8::1]:51820",)"
      R"("hourly":[{"t":1740830400,"rx":10,"tx":20}],"daily":null,)"
      R"("sessions":[{"start":"2025-03-01T14:05:09+01:00","end":"2025-07-01T14:00:00.5+02:00",)"
      R"("endpoint":"198.51.100.7:4500","rx":1,"tx":2,"geo":{"country":"DE","asn":3320}},)"
      R"({"start":"2025-07-01T14:30:00+02:00","end":"2025-07-01T14:35:00+02:00","open":true,)"
      R"("endpoint":"","rx":0,"tx":0}],)"
      R"("latency":[{"t":1740834000,"sent":10,"lost":1,"min":1.5,"med":2,"max":12.345},)"
      R"({"t":1740834300,"sent":2,"lost":0,"rtts":[0.25,3]}]}}})"
      "\n";
  const statsFile f = smallFile();
  EXPECT_EQ(encodeStatsFile(f), want);

  // Decoding the expected text gives back the same struct, so writing a local offset does not
  // change the stored instant.
  Result<statsFile> back = decodeStatsFile(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, f);

  // Whatever version was read, the file written is the one this code knows.
  statsFile other;
  other.version = 7;
  EXPECT_EQ(encodeStatsFile(other), "{\"version\":1,\"peers\":{}}\n");
}

TEST(StatsFile, ServiceTextIsTheIndentedDocument) {
  ScopedTZ tz("Europe/Berlin");
  for (const statsFile& f : {statsFile{}, smallFile()}) {
    const std::string text = statsFileText(f);
    // For both the empty file and the sample one, statsFileText must equal indentedJSON of
    // statsFileJSON and must decode back to the same struct.
    EXPECT_EQ(text, indentedJSON(statsFileJSON(f)));
    Result<statsFile> back = decodeStatsFile(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, f);
  }
  // The indented form uses two blanks per level and writes an empty peers map as {}.
  EXPECT_EQ(statsFileText(statsFile{}), "{\n  \"version\": 1,\n  \"peers\": {}\n}\n");
}

// Adds a peer with extreme values: int64 limits in the counters, nanosecond times around the
// autumn clock change, a negative daily t, geo texts that need JSON escaping, the largest 32-bit
// asn and doubles from 1e-9 to 1e300.
TEST(StatsFile, RichFileSurvivesTextInAnyZone) {
  statsFile f = smallFile();
  peerStats& p = f.peers["0e4f9b1c-1d2e-4f3a-8b4c-5d6e7f8a9b0c"];
  p.lastRx = std::numeric_limits<int64_t>::max();
  p.lastTx = std::numeric_limits<int64_t>::min();
  p.lastHandshake = at("2026-10-25T00:59:59.999999999Z");  // the hour before Berlin's clocks go back
  p.endpoint = "203.0.113.9:1";
  p.hourly = {{3600, 1, 0}, {7200, 0, 1}};
  p.daily = {{-3600, 5, 6}};
  p.sessions = {
      connSession{at("2026-10-25T01:00:00.000000001Z"), at("2026-10-25T02:00:00Z"), false, "", 0, 0, GeoInfo{}},
      connSession{at("2026-10-25T03:00:00Z"), at("2026-10-25T03:00:00Z"), true, "203.0.113.9:1", 9, 9,
                  GeoInfo{"US", "United States \xe2\x80\xa8", 4294967295u, "AT&T <Services> \"x\""}},
  };
  p.latency = {latBucket{0, 0, 0, 0.1, 1e-9, 123456.789, {}}, latBucket{300, 3, 3, 0, 0, 0, {1e300, 0.5, 0}}};

  // The zones include offsets of whole hours, of 45 minutes and of 30 minutes, so the written
  // offsets must carry the minutes exactly.
  for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kathmandu", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    ScopedTZ tz(zone);
    const std::string text = encodeStatsFile(f);
    Result<statsFile> back = decodeStatsFile(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, f);
    // A second encoding must match the first byte for byte.
    EXPECT_EQ(encodeStatsFile(*back), text);
  }
}

TEST(StatsFile, DecodesMissingNullAndUnknownKeysTolerantly) {
  ScopedTZ tz("Europe/Berlin");
  // withSession is what the "offsets" case must decode to. 18:50:09 at +05:45 is 13:05:09Z, the
  // missing end stays the zero time and open stays false, "geo":{} becomes an engaged but empty
  // GeoInfo, "min":2 reads as the double 2, and the null rtt reads as 0.
  peerStats withSession;
  withSession.sessions = {connSession{at("2025-03-01T13:05:09Z"), Time{}, false, "", 0, 0, GeoInfo{}}};
  withSession.latency = {latBucket{300, 0, 0, 2, 0, 0, {1, 0}}};
  peerStats upper, lower;
  upper.lastRx = 1;
  lower.lastRx = 2;

  struct Case {
    std::string name, text;
    int64_t version;
    std::map<std::string, peerStats> peers;
  };
  // Field names match without regard to case, as "PEERS" and "lastrx" show, while peer ids stay
  // case-sensitive map keys. A null peer gets default values, null and empty lists read alike, a
  // version other than 1 is kept as read, and unknown keys at any depth are ignored.
  const Case cases[] = {
      {"empty object", "{}", 1, {}},
      {"nulls at the top", R"({"version":null,"peers":null})", 1, {}},
      {"other version kept", R"({"version":2})", 2, {}},
      {"unknown keys and key case", R"({"Version":1,"PEERS":{"p1":null},"extra":{"deep":[1,{"x":null}]}})", 1,
       {{"p1", peerStats{}}}},
      {"null and empty lists",
       R"({"peers":{"p1":{"hourly":null,"daily":[],"sessions":null,"latency":[],"note":"x","sessions2":5}}})", 1,
       {{"p1", peerStats{}}}},
      {"offsets, empty geo, integer floats, null elements",
       R"({"peers":{"p1":{"sessions":[{"start":"2025-03-01T18:50:09+05:45","geo":{},"bogus":1}],)"
       R"("latency":[{"t":300,"min":2,"rtts":[1,null]}]}}})",
       1,
       {{"p1", withSession}}},
      {"peer ids keep their case", R"({"peers":{"P1":{"lastRx":1},"p1":{"lastrx":2}}})", 1,
       {{"P1", upper}, {"p1", lower}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<statsFile> got = decodeStatsFile(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->peers, c.peers);
  }
}

TEST(StatsFile, WrongValuesFailWithTheirPath) {
  struct Case {
    std::string text, want;
  };
  // Messages name the field by dotted path, with [index] for array items. A whole-valued 1.0 still
  // fails as an integer, 9223372036854775808 is one past the int64 maximum, and asn must fit 0 to
  // 4294967295. In "{\"version\":1,}", column 14 is the closing brace after the trailing comma.
  const Case cases[] = {
      {R"({"peers":{"p1":{"hourly":[{},{},{"rx":"5"}]}}})", "peers.p1.hourly[2].rx: expected an integer, got a string"},
      {R"({"version":"1"})", "version: expected an integer, got a string"},
      {R"({"version":1.0})", "version: expected an integer, got 1.0"},
      {R"({"peers":[]})", "peers: expected an object, got an array"},
      {R"({"peers":{"p1":[]}})", "peers.p1: expected an object, got an array"},
      {R"({"peers":{"p1":{"lastRx":1.5}}})", "peers.p1.lastRx: expected an integer, got 1.5"},
      {R"({"peers":{"p1":{"totalRx":9223372036854775808}}})",
       "peers.p1.totalRx: integer 9223372036854775808 out of range -9223372036854775808 to 9223372036854775807"},
      {R"({"peers":{"p1":{"lastHandshake":0}}})",
       "peers.p1.lastHandshake: expected an RFC 3339 time text, got a number"},
      {R"({"peers":{"p1":{"lastHandshake":"2025-03-01 14:05:09"}}})",
       "peers.p1.lastHandshake: parse time \"2025-03-01 14:05:09\": not in the form YYYY-MM-DDTHH:MM:SSZ"},
      {R"({"peers":{"p1":{"endpoint":5}}})", "peers.p1.endpoint: expected a string, got a number"},
      {R"({"peers":{"p1":{"daily":{}}}})", "peers.p1.daily: expected an array, got an object"},
      {R"({"peers":{"p1":{"sessions":[[]]}}})", "peers.p1.sessions[0]: expected an object, got an array"},
      {R"({"peers":{"p1":{"sessions":[{},{"open":"true"}]}}})",
       "peers.p1.sessions[1].open: expected a boolean, got a string"},
      {R"({"peers":{"p1":{"sessions":[{"end":"2025-03-01T14:05:09"}]}}})",
       "peers.p1.sessions[0].end: parse time \"2025-03-01T14:05:09\": missing zone, want Z, +HH:MM or -HH:MM"},
      {R"({"peers":{"p1":{"sessions":[{"geo":"DE"}]}}})",
       "peers.p1.sessions[0].geo: expected an object, got a string"},
      {R"({"peers":{"p1":{"sessions":[{"geo":{"asn":-1}}]}}})",
       "peers.p1.sessions[0].geo.asn: integer -1 out of range 0 to 4294967295"},
      {R"({"peers":{"p1":{"latency":[{"min":true}]}}})", "peers.p1.latency[0].min: expected a number, got a boolean"},
      {R"({"peers":{"p1":{"latency":[{"rtts":[1,"2"]}]}}})",
       "peers.p1.latency[0].rtts[1]: expected a number, got a string"},
      {R"({"peers":{"p1":{"latency":[{"sent":2.5}]}}})", "peers.p1.latency[0].sent: expected an integer, got 2.5"},
      {"[]", "expected an object, got an array"},
      {"null", "expected an object, got null"},
      {"", "invalid JSON at line 1, column 1: unexpected end of input"},
      {"{\"version\":1,}", "invalid JSON at line 1, column 14: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<statsFile> got = decodeStatsFile(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(StatsFileFuzz, MutatedFilesFailCleanlyOrRoundTrip) {
  // UTC: a mutated year before 1893 would meet Berlin's mean-time offset,
  // whose seconds the format cannot carry.
  ScopedTZ tz("UTC");
  // The fixed seed makes every run apply the same mutations.
  std::mt19937 rng(11);
  // Returns a uniform index from 0 to n-1.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::string valid = encodeStatsFile(smallFile());
  // Mutations draw from JSON punctuation, digits, the letters of true, false and null, escapes and
  // one byte outside ASCII, so a share of the results still parse.
  const std::string alphabet = "{}[]\",:0123456789-+.eE \ntrufalsn\\u\xff";
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = valid;
    // Each text gets one to three edits: replace a byte, insert one, or erase one to six bytes at
    // pos.
    for (std::size_t e = 1 + pick(3); e > 0; --e) {
      const std::size_t pos = pick(text.size());
      switch (pick(3)) {
        case 0: text[pos] = alphabet[pick(alphabet.size())]; break;
        case 1: text.insert(pos, 1, alphabet[pick(alphabet.size())]); break;
        default: text.erase(pos, 1 + pick(6)); break;
      }
    }
    Result<statsFile> got = decodeStatsFile(text);
    if (!got) {
      EXPECT_FALSE(got.error().message().empty());
      continue;
    }
    ++decoded;
    // Without this, a decoded version other than 1 would make the re-decoded file differ from got.
    got->version = kStatsFileVersion;  // written as 1 whatever was read
    Result<statsFile> again = decodeStatsFile(encodeStatsFile(*got));
    ASSERT_TRUE(again.has_value()) << again.error().message() << "\nfrom: " << text;
    EXPECT_EQ(*again, *got) << text;
  }
  // More than 150 of the 3000 mutated texts must decode, so the round-trip branch is really
  // exercised.
  EXPECT_GT(decoded, 150) << "decoded texts";
}

}  // namespace
}  // namespace tq
