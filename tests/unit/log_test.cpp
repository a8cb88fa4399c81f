/*
 * Tests the logging module. parseLevel and levelName convert between level numbers and names such
 * as WARN+1. formatLogRecord builds one JSON line per record, and formatLogText builds the
 * plain-text line. setupLogging, setLogLevel and useStderrLogging choose where records go and
 * which of them get there. Levels are numbers four apart (DEBUG -4, INFO 0, WARN 4, ERROR 8), and
 * levels in between are written with a signed offset. ScopedTZ fixes the time zone so that
 * formatted times are stable. The file fixture restores stderr output and the INFO threshold after
 * each test, because that logging state outlives a test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <time.h>

#include <boost/json/value.hpp>

#include "logging/log.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"
#include "support/scoped_tz.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using testing::ScopedTZ;

// Names ignore letter case, and a suffix of + or - followed by decimal digits is added to the
// base, so Error-2 is 8 - 2 = 6. Any other text falls back to INFO (0) instead of failing. That
// includes surrounding spaces, a bare or doubled sign, a number too large, and words such as all
// or warning.
TEST(ParseLevel, NamesAndOffsets) {
  const struct {
    std::string_view text;
    int want;
  } cases[] = {
      {"debug", -4},  {"INFO", 0},      {"Warn", 4},       {"ERROR", 8},      {"warn+1", 5},
      {"Error-2", 6}, {"debug+0", -4},  {"info+12", 12},   {"DEBUG-10", -14},
      // Everything else is INFO.
      {"", 0},        {"bogus", 0},     {"all", 0},        {"warning", 0},    {" warn", 0},
      {"warn ", 0},   {"warn+", 0},     {"warn+x", 0},     {"warn+-1", 0},    {"+1", 0},
      {"warn+1+1", 0}, {"warn 1", 0},   {"error+99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLevel(c.text), c.want);
  }
}

// levelName writes the nearest base at or below the level plus the difference, so 3 becomes INFO+3
// rather than WARN-1. Below DEBUG it counts down from DEBUG, so -6 becomes DEBUG-2. The loop
// checks that parseLevel undoes levelName for every level from -20 to 20.
TEST(ParseLevel, ReadsBackEveryWrittenName) {
  const struct {
    int level;
    std::string_view name;
  } cases[] = {{-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"}, {8, "ERROR"},
               {5, "WARN+1"}, {-6, "DEBUG-2"}, {3, "INFO+3"}, {20, "ERROR+12"}};
  for (const auto& c : cases) EXPECT_EQ(levelName(c.level), c.name);
  for (int n = -20; n <= 20; ++n) EXPECT_EQ(parseLevel(levelName(n)), n) << levelName(n);
}

TEST(LogRecord, KeysInOrderWithEveryKindOfAttribute) {
  ScopedTZ tz("UTC0");
  const Time when = Time::fromUnix(1765000000, 500000000);
  // Attributes follow time, level and msg in the given order. Errors print as their message, Time
  // values as RFC 3339 text, string lists as JSON arrays and NaN as null. A repeated key is
  // written twice, not merged.
  const std::vector<LogAttr> attrs = {
      {"peer", "a<b> & \"c\""},
      {"n", -3},
      {"big", std::numeric_limits<uint64_t>::max()},
      {"ok", true},
      {"ratio", 0.25},
      {"nan", std::nan("")},
      {"err", errorf("open x: boom")},
      {"expires", Time::fromUnix(1765003600)},
      {"fields", std::vector<std::string>{"name", "ipv4"}},
      {"ctl", std::string("a\nb\t\x01\x7f\0", 7)},
      {"n", std::string_view("duplicate keys stay")},
  };
  // Unlike compactJSON, log records leave <, > and & literal, but they still escape control
  // characters; 0x7f passes raw. The fraction drops trailing zeros, so 500000000 ns prints as .5.
  EXPECT_EQ(formatLogRecord(when, kLevelWarn, "peer <created> & \"x\"", attrs),
            R"({"time":"2025-12-06T05:46:40.5Z","level":"WARN","msg":"peer <created> & \"x\"",)"
            R"("peer":"a<b> & \"c\"","n":-3,"big":18446744073709551615,"ok":true,"ratio":0.25,"nan":null,)"
            R"("err":"open x: boom","expires":"2025-12-06T06:46:40Z","fields":["name","ipv4"],)"
            "\"ctl\":\"a\\nb\\t\\u0001\x7f\\u0000\",\"n\":\"duplicate keys stay\"}\n");
}

TEST(LogRecord, TimeCarriesTheLocalOffsetAndReadsBack) {
  // POSIX TZ signs are inverted, so CET-1 yields +01:00 and <-0330>3:30 yields -03:30. UTC is
  // written as Z. Only as many fractional digits as the nanoseconds need are printed: 120000000 ns
  // is .12 and 100 ns is .0000001. Parsing the text back must give the same instant to the
  // nanosecond.
  const struct {
    const char* tz;
    Time when;
    std::string_view want;
  } cases[] = {
      {"UTC0", Time::fromUnix(1765000000), "2025-12-06T05:46:40Z"},
      {"CET-1", Time::fromUnix(1765000000, 120000000), "2025-12-06T06:46:40.12+01:00"},
      {"<-0330>3:30", Time::fromUnix(1765000000, 123456789), "2025-12-06T02:16:40.123456789-03:30"},
      {"<+0545>-5:45", Time::fromUnix(1765000000, 100), "2025-12-06T11:31:40.0000001+05:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    const std::string line = formatLogRecord(c.when, kLevelInfo, "m", {});
    Result<json::value> v = parseJSON(line);
    ASSERT_TRUE(v) << line;
    const std::string_view text = v->at("time").get_string();
    EXPECT_EQ(text, c.want);
    Result<Time> back = Time::parseRFC3339(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.when);
  }
}

TEST(LogRecord, TextFormBeforeSetup) {
  // The text form shows local time to the second, with no offset and no fraction. Attributes are
  // written as key=value. Values that are empty or contain a space or = are quoted, and string
  // lists appear in JSON array form.
  ScopedTZ tz("CET-1");
  const std::vector<LogAttr> attrs = {{"version", "0.4.0"}, {"config", "/a b/config.json"},
                                      {"n", 3},             {"empty", ""},
                                      {"eq", "a=b"},        {"list", std::vector<std::string>{"x"}}};
  EXPECT_EQ(formatLogText(Time::fromUnix(1765000000, 5), kLevelError + 1, "starting", attrs),
            "2025/12/06 06:46:40 ERROR+1 starting version=0.4.0 config=\"/a b/config.json\" n=3 empty=\"\" "
            "eq=\"a=b\" list=[\"x\"]\n");
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/TARNQUILL.jsonl";
  }
  void TearDown() override {
    useStderrLogging();
    setLogLevel(kLevelInfo);
    fs::remove_all(dir_);
  }

  // "LEVEL msg" of each record in the file, checking that each line is a
  // JSON object starting with time, level and msg.
  std::vector<std::string> records() const {
    Result<std::string> text = readFile(path_);
    EXPECT_TRUE(text) << text.error().message();
    std::vector<std::string> out;
    if (!text) return out;
    // Splitting on newlines leaves an empty piece after the final newline, and that piece is
    // skipped.
    for (std::string_view line : split(*text, '\n')) {
      if (line.empty()) continue;
      Result<json::value> v = parseJSON(line);
      EXPECT_TRUE(v && v->is_object()) << line;
      if (!v || !v->is_object()) continue;
      const json::object& o = v->get_object();
      std::string firstKeys;
      for (const auto& m : o) firstKeys += std::string(m.key()) + ",";
      EXPECT_TRUE(firstKeys.starts_with("time,level,msg,")) << line;
      out.push_back(std::string(o.at("level").get_string()) + " " + std::string(o.at("msg").get_string()));
    }
    return out;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(LogFileTest, ThresholdDecidesWhatReachesTheFile) {
  Result<std::shared_ptr<rotatingWriter>> w = setupLogging(path_, "WARN", 1, 2);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(logLevel(), kLevelWarn);
  logDebug("debug hidden");
  logInfo("info hidden", {{"k", 1}});
  logWarn("warn shown");
  // The threshold comparison is numeric: WARN+1 (5) is at or above WARN (4), so it passes.
  logAt(kLevelWarn + 1, "between shown");
  logError("error shown", {{"err", errorf("boom")}});
  // Lowering the threshold applies to later calls without another setup.
  setLogLevel(parseLevel("debug"));
  logDebug("debug shown");
  EXPECT_EQ(records(), (std::vector<std::string>{"WARN warn shown", "WARN+1 between shown", "ERROR error shown",
                                                 "DEBUG debug shown"}));
}

TEST_F(LogFileTest, FailedSetupAndStderrSinkLeaveTheFileAlone) {
  Result<std::shared_ptr<rotatingWriter>> bad = setupLogging(dir_ + "/missing/TARNQUILL.jsonl", "debug", 1, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open " + dir_ + "/missing/TARNQUILL.jsonl: No such file or directory");
  EXPECT_EQ(bad.error().sysErrno(), ENOENT);
  EXPECT_EQ(logLevel(), kLevelInfo) << "a failed setup must not change the threshold";

  Result<std::shared_ptr<rotatingWriter>> w = setupLogging(path_, "info", 1, 2);
  ASSERT_TRUE(w) << w.error().message();
  logInfo("to the file");
  // After the switch, records go to stderr in the text form and stop reaching the file.
  useStderrLogging();
  ::testing::internal::CaptureStderr();
  logInfo("to stderr", {{"peer", "laptop one"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only a substring is checked, because the line begins with the local time.
  EXPECT_NE(err.find(" INFO to stderr peer=\"laptop one\"\n"), std::string::npos) << err;
  EXPECT_EQ(records(), (std::vector<std::string>{"INFO to the file"}));
}

}  // namespace
}  // namespace tq
