/*
 * Table tests for the HTTP layer's small helpers: header lists, percent decoding, query lookup,
 * listen address parsing and HTTP dates. They also cover resolveFile, which turns a Response that
 * names a file into a final status, body and headers from the Request's method and its conditional
 * and range headers. FileResponseTest gives each test its own folder holding a ten-byte file with
 * a fixed modification time, so Last-Modified and Content-Range can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/time.h>

#include "web/file_response.h"
#include "web/http.h"
#include "web/listen_addr.h"

namespace tq::http {
namespace {

// add() keeps duplicate names in insertion order; get() is case-insensitive, returns the first
// match, and returns "" when there is none.
TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("content-type", "text/plain");
  h.add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  EXPECT_EQ(h.get("set-cookie"), "a=1");
  EXPECT_TRUE(h.has("CONTENT-TYPE"));
  EXPECT_EQ(h.get("missing"), "");

  // Both Set-Cookie entries collapse into one at the first one's position, so the list shrinks
  // from three to two.
  h.set("Set-Cookie", "c=3");  // replaces both, in the first one's place
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].second, "c=3");
  EXPECT_EQ(h.all()[1].first, "content-type");

  h.remove("CONTENT-type");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.all().size(), 1u);
}

// The plus flag only decides whether '+' becomes a space; "%2B" decodes to '+' either way. An
// escape that is cut short or not hex fails the whole string with nullopt, while "%00" yields a
// real NUL byte.
TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    bool plus;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", false, "plain"},
      {"a%20b", false, "a b"},
      {"%2f%2F", false, "//"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%00", false, std::string("\0", 1)},
      {"", false, ""},
      {"%", false, std::nullopt},
      {"%2", false, std::nullopt},
      {"ab%", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%g0", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in, c.plus), c.want);
  }
}

TEST(Request, QueryValues) {
  Request req;
  // Checks several rules: the first of repeated keys wins, a key without '=' counts as present
  // with an empty value, a pair that fails to decode is dropped entirely, empty pairs between "&&"
  // are ignored, and keys are decoded as well as values.
  req.query = "limit=5&name=J%C3%B6rg+M&empty=&flag&limit=9&bad=%zz&a%20b=spaced&&enc%3Dkey=v";
  struct Case {
    const char* key;
    bool has;
    const char* value;
  };
  const Case cases[] = {
      {"limit", true, "5"},  // the first value wins
      {"name", true, "J\xc3\xb6rg M"},
      {"empty", true, ""},
      {"flag", true, ""},
      {"bad", false, ""},  // a malformed pair is skipped, not half-decoded
      {"a b", true, "spaced"},
      {"enc=key", true, "v"},
      {"missing", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(req.hasQuery(c.key), c.has);
    EXPECT_EQ(req.queryValue(c.key), c.value);
  }
}

TEST(ListenAddress, Table) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  };
  // A port is always required and must be in 0 to 65535; an empty host is accepted, and an IPv6
  // host needs brackets.
  const Case accepted[] = {
      {":8443", "", 8443}, {"127.0.0.1:8443", "127.0.0.1", 8443}, {"[::1]:8443", "::1", 8443},
      {"[::]:0", "::", 0}, {"localhost:80", "localhost", 80},     {":65535", "", 65535},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.in);
    auto got = parseListenAddress(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
  // Rejected: a bare port, a host without a port, an unbracketed IPv6 address, unclosed or empty
  // brackets, and a port that is out of range or not a number.
  const char* rejected[] = {"", "8443", "127.0.0.1", ":", ":65536", ":-1", ":80x", "::1:8443", "[::1]", "[::1:80",
                            "[]:80"};
  for (const char* in : rejected) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseListenAddress(in));
  }
}

TEST(HTTPDate, FormatsAndParsesAllThreeLayouts) {
  EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(s);
    // All three layouts parse to the same second, while formatting always produces the first
    // layout.
    EXPECT_EQ(parseHTTPDate(s), std::optional<std::time_t>(784111777));
  }
  EXPECT_EQ(parseHTTPDate("yesterday"), std::nullopt);
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

class FileResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the process id and the test name, so separate runs and separate
    // tests never share a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("tq-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "data.txt").string();
    std::ofstream(path_) << "0123456789";
    // A fixed modification time, so dates in the table are exact.
    timeval times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(utimes(path_.c_str(), times), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static constexpr std::time_t kMtime = 1700000000;
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(FileResponseTest, ConditionalAndRangeRequests) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, std::string>> headers;
    int status;
    const char* body;
    const char* contentRange;
  };
  const std::string mtime = formatHTTPDate(kMtime);
  const Case cases[] = {
      {"whole file", "GET", {}, 200, "0123456789", ""},
      {"first bytes", "GET", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"middle", "GET", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {"open end", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"end past size is clamped", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"suffix longer than file", "GET", {{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10"},
      {"start past end", "GET", {{"Range", "bytes=10-"}}, 416, "invalid range\n", "bytes */10"},
      {"several ranges: whole file", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"garbage range: whole file", "GET", {{"Range", "lines=1-2"}}, 200, "0123456789", ""},
      {"reversed range: whole file", "GET", {{"Range", "bytes=5-2"}}, 200, "0123456789", ""},
      {"not modified", "GET", {{"If-Modified-Since", mtime}}, 304, "", ""},
      {"modified since an older date", "GET", {{"If-Modified-Since", formatHTTPDate(kMtime - 1)}}, 200,
       "0123456789", ""},
      {"not modified beats range", "GET", {{"If-Modified-Since", mtime}, {"Range", "bytes=0-1"}}, 304, "", ""},
      {"bad date ignored", "GET", {{"If-Modified-Since", "soon"}}, 200, "0123456789", ""},
      {"POST ignores conditions", "POST", {{"If-Modified-Since", mtime}, {"Range", "bytes=0-1"}}, 200,
       "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    for (auto& [k, v] : c.headers) req.headers.add(k, v);
    Response resp;
    resp.file = path_;
    resp.headers.set("Content-Type", "text/plain");
    resolveFile(req, resp);
    // After resolveFile the response no longer names a file; its content or error text is in body,
    // and Last-Modified is set on every status in the table, 304 and 416 included.
    EXPECT_FALSE(resp.file);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.headers.get("Content-Range"), c.contentRange);
    EXPECT_EQ(resp.headers.get("Last-Modified"), mtime);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(resp.headers.get("Content-Type"), "text/plain");
    }
  }
}

TEST_F(FileResponseTest, MissingOrNotAFileIs404) {
  // A missing path and a directory are both answered the same way.
  for (const std::string& p : {path_ + ".missing", dir_.string()}) {
    SCOPED_TRACE(p);
    Request req;
    req.method = "GET";
    Response resp;
    resp.file = p;
    resp.headers.set("Content-Type", "application/json");
    resolveFile(req, resp);
    EXPECT_EQ(resp.status, 404);
    // The error answer replaces the Content-Type the caller set and carries no Last-Modified.
    EXPECT_EQ(resp.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(resp.headers.has("Last-Modified"));
  }
}

}  // namespace
}  // namespace tq::http
