/*
 * Tests readLogTail, which reads the end of a JSON-lines log and returns the selected records
 * newest first, each as its trimmed raw line. Each test gets a fresh temporary directory, which
 * TearDown removes. put overwrites the log with exact bytes, and msgs runs readLogTail and parses
 * each returned line to collect its msg.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "logging/log_tail.h"
#include "util/json.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

class LogTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable.
    char tmpl[] = "/tmp/tq-tail-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/TARNQUILL.jsonl";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& data) const { std::ofstream(path_, std::ios::binary) << data; }

  // The `msg` of each returned line.
  std::vector<std::string> msgs(int64_t count, std::string_view level, bool auditOnly) const {
    Result<std::vector<std::string>> lines = readLogTail(path_, count, level, auditOnly);
    EXPECT_TRUE(lines) << lines.error().message();
    std::vector<std::string> out;
    if (!lines) return out;
    for (const std::string& line : *lines) {
      Result<boost::json::value> v = parseJSON(line);
      EXPECT_TRUE(v) << line;
      if (v) out.emplace_back(v->at("msg").get_string());
    }
    return out;
  }

  std::string dir_;
  std::string path_;
};

using Msgs = std::vector<std::string>;

TEST_F(LogTailTest, FiltersByLevelAndAuditNewestFirst) {
  put(R"({"time":"2026-01-01T10:00:00+01:00","level":"DEBUG","msg":"d1"}
{"level":"INFO","msg":"i1"}
not json at all {
{"level":"WARN","msg":"w1","audit":true,"actor":"admin","remote":"192.0.2.1"}

   	
{"level":"ERROR","msg":"e1"}
{"level":"INFO","msg":"a1","audit":true,"actor":"admin","remote":"192.0.2.1"}
{"level":"INFO","msg":"not audit","audit":false}
{"level":"INFO","msg":"audit as text","audit":"true"}
{"level":7,"msg":"level as number"}
[1,2,3]
{"level":"WARN+1","msg":"w2"}
  {"level":"info","msg":"spaced"}  	
{"msg":"no level"}
{"level":"ERROR","msg":"being appended)");

  // This is the newest-first order of every kept record. Non-objects, blank lines and the
  // unfinished last line are dropped, as are lines whose level is not a string or whose audit is
  // not a boolean. A record with no level is kept and ranks at least INFO but below WARN, as the
  // bogus and warn cases show.
  const Msgs all = {"no level", "spaced", "w2", "not audit", "a1", "e1", "w1", "i1", "d1"};
  // An empty level and "all" disable the level filter. Other text goes through parseLevel, so
  // warn+2 is 6, which lets ERROR (8) pass but not WARN+1 (5). The count is applied after
  // filtering.
  const struct {
    std::string_view name;
    int64_t count;
    std::string_view level;
    bool audit;
    Msgs want;
  } cases[] = {
      {"empty level lets everything through", 100, "", false, all},
      {"all", 100, "all", false, all},
      {"debug", 100, "debug", false, all},
      {"warn and above", 100, "warn", false, {"w2", "e1", "w1"}},
      {"letter case is ignored", 100, "WaRn", false, {"w2", "e1", "w1"}},
      {"offset", 100, "warn+2", false, {"e1"}},
      {"unknown name acts as info", 100, "bogus", false,
       {"no level", "spaced", "w2", "not audit", "a1", "e1", "w1", "i1"}},
      {"audit only", 100, "", true, {"a1", "w1"}},
      {"audit and level", 100, "warn", true, {"w1"}},
      {"count keeps the newest", 3, "", false, {"no level", "spaced", "w2"}},
      {"count counts only selected records", 2, "error", false, {"e1"}},
      {"zero count", 0, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(msgs(c.count, c.level, c.audit), c.want);
  }

  // Lines come back trimmed, otherwise unchanged.
  Result<std::vector<std::string>> lines = readLogTail(path_, 2, "", false);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{R"({"msg":"no level"})", R"({"level":"info","msg":"spaced"})"}));
}

// Only the last MiB counts, and the line cut by the window's start is
// dropped even when what is left of it would read as a record.
TEST_F(LogTailTest, ReadsOnlyTheLastMiBAndDropsTheCutLine) {
  std::string data;
  for (int i = 0; i < 500; ++i) data += fmt::format(R"({{"level":"ERROR","msg":"old","i":{}}})" "\n", i);
  const std::string tail = R"({"level":"ERROR","msg":"tail of a cut line"})" "\n";
  data += "xx" + tail;
  const std::size_t windowStart = data.size() - tail.size();

  std::string rest;
  int newer = 0;
  // windowStart is the offset right after "xx", where the cut record begins. want is how many
  // bytes must follow the cut record so that the window, counted back from the end of the file,
  // starts exactly there.
  const std::size_t want = static_cast<std::size_t>(kLogTailWindow) - (data.size() - windowStart);
  while (rest.size() < want) {
    std::string line = fmt::format(R"({{"level":"INFO","msg":"new","i":{},"pad":")", newer++);
    const std::size_t room = want - rest.size();
    // The pad is 1000 bytes while at least 100 bytes would still remain for another line.
    // Otherwise the pad fills the remaining room exactly; the 3 accounts for the closing quote,
    // brace and newline.
    const std::size_t pad = room >= line.size() + 3 + 1000 + 100 ? 1000 : room - line.size() - 3;
    line += std::string(pad, 'p') + "\"}\n";
    rest += line;
  }
  ASSERT_EQ(rest.size(), want) << "the window must start exactly after \"xx\"";
  put(data + rest);

  // A count far above the number of lines makes the window the only limit.
  const Msgs got = msgs(1'000'000, "", false);
  EXPECT_EQ(got, Msgs(static_cast<std::size_t>(newer), "new"));
}

TEST_F(LogTailTest, AMissingFileIsAnError) {
  Result<std::vector<std::string>> lines = readLogTail(path_, 10, "", false);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().sysErrno(), ENOENT);
  EXPECT_EQ(lines.error().message(), "open " + path_ + ": No such file or directory");

  // An existing but empty file is not an error and yields no lines.
  put("");
  lines = readLogTail(path_, 10, "", false);
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
}

}  // namespace
}  // namespace tq
