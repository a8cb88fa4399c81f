/*
 * Pins the exact text that compactJSON and indentedJSON produce, and how parseJSON accepts input
 * and reports errors. The output tests cover layout, member order, string escaping and numbers.
 * The parse tests cover surrounding white space, duplicate keys, error positions and the nesting
 * limit. The last test feeds both writers' output back to parseJSON, so the writer and the parser
 * are checked against each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json.hpp>

#include "util/json.h"

namespace tq {
namespace {

namespace json = boost::json;

// Non-empty containers break lines and indent two more spaces per level, while empty ones stay as
// {} or [] even when nested. Only the indented form ends with a newline, and it does so even for a
// bare scalar.
TEST(JSONOutput, IndentedLayoutMatchesTwoBlankIndentation) {
  const json::value v = {
      {"a", 1},
      {"b", json::array{true, nullptr, json::object{}}},
      {"c", json::object{{"d", json::array{}}, {"e", "x"}}},
      {"f", json::object{}},
  };
  EXPECT_EQ(indentedJSON(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": [],\n"
            "    \"e\": \"x\"\n"
            "  },\n"
            "  \"f\": {}\n"
            "}\n");
  EXPECT_EQ(compactJSON(v), R"({"a":1,"b":[true,null,{}],"c":{"d":[],"e":"x"},"f":{}})");

  EXPECT_EQ(indentedJSON(json::object{}), "{}\n");
  EXPECT_EQ(indentedJSON(json::array{}), "[]\n");
  EXPECT_EQ(indentedJSON(json::value(7)), "7\n");
}

// Keys come out in insertion order, so zeta is first; a writer that sorted keys would put alpha
// first.
TEST(JSONOutput, MembersKeepInsertionOrder) {
  json::object obj;
  obj["zeta"] = 1;
  obj["alpha"] = 2;
  obj["mid"] = 3;
  EXPECT_EQ(compactJSON(obj), R"({"zeta":1,"alpha":2,"mid":3})");
}

TEST(JSONOutput, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  // Beyond what JSON requires, only <, > and & are escaped, along with U+2028 and U+2029. The /
  // character, 0x7f and valid multi-byte UTF-8 pass through raw. Each byte of an invalid sequence
  // becomes its own U+FFFD, so the three-byte encoded surrogate yields three replacement
  // characters.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      // Invalid UTF-8 would make the text unreadable to our own parser.
      {"\xff" "a\xc3", R"("\ufffda\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(compactJSON(json::string(c.in)), c.want);
    // Keys are strings too.
    EXPECT_EQ(compactJSON(json::object{{c.in, 0}}), "{" + c.want + ":0}");
    // Whatever we write, we read back (invalid bytes as U+FFFD).
    Result<json::value> back = parseJSON(compactJSON(json::string(c.in)));
    ASSERT_TRUE(back.has_value()) << back.error().message();
  }
}

TEST(JSONOutput, Numbers) {
  struct Case {
    json::value in;
    std::string want;
  };
  // Integers print exactly across the full int64 and uint64 ranges. Doubles drop a zero fraction
  // (-2.0 prints as -2), very large or very small ones use an exponent, and infinity and NaN
  // become null.
  const Case cases[] = {
      {json::value(int64_t{0}), "0"},
      {json::value(int64_t{-42}), "-42"},
      {json::value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json::value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json::value(1.5), "1.5"},
      {json::value(12.345), "12.345"},
      {json::value(0.1), "0.1"},
      {json::value(-2.0), "-2"},
      {json::value(1e300), "1e+300"},
      {json::value(5e-324), "5e-324"},
      {json::value(std::numeric_limits<double>::infinity()), "null"},
      {json::value(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(compactJSON(c.in), c.want);
  }
}

TEST(JSONParse, AcceptsOneValueWithSurroundingWhiteSpace) {
  Result<json::value> v = parseJSON(" \n\t{\"a\": [1, 2.5, \"x\\u00e9\", null, true]}\r\n ");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(compactJSON(*v), "{\"a\":[1,2.5,\"x\xc3\xa9\",null,true]}");

  // Duplicate keys are accepted, and the later value replaces the earlier one.
  Result<json::value> dup = parseJSON(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(compactJSON(*dup), R"({"a":2})");
}

TEST(JSONParse, ErrorsNameLineAndColumn) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"trailing comma", R"({"a":1,})", "invalid JSON at line 1, column 8: syntax error"},
      {"later line", "[1,\n 2,\n x]", "invalid JSON at line 3, column 2: syntax error"},
      {"empty", "", "invalid JSON at line 1, column 1: unexpected end of input"},
      {"blank", " \n ", "invalid JSON at line 2, column 2: unexpected end of input"},
      {"cut short", "{\"a\": [1,", "invalid JSON at line 1, column 10: unexpected end of input"},
      {"trailing garbage", "{\"a\":1} x", "invalid JSON at line 1, column 9: unexpected data after the value"},
      {"second value", "1 2", "invalid JSON at line 1, column 3: unexpected data after the value"},
      {"invalid UTF-8", "\"ab\xff\"", "invalid JSON at line 1, column 4: syntax error"},
      {"lone surrogate escape", R"(["\ud800"])", "invalid JSON at line 1, column 9: syntax error"},
      {"control char in string", "\"a\nb\"", "invalid JSON at line 1, column 3: syntax error"},
      {"single quotes", "{'a':1}", "invalid JSON at line 1, column 2: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::value> v = parseJSON(c.in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(JSONParse, DepthLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The default limit is 64 levels: nested(64) parses, and nested(65) fails at column 65, the
  // bracket that opens the 65th level.
  EXPECT_TRUE(parseJSON(nested(64)).has_value());
  Result<json::value> deep = parseJSON(nested(65));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid JSON at line 1, column 65: nested deeper than 64 levels");

  // The second argument lowers the limit; {"a":{"b":[]}} needs three levels, one more than 2.
  EXPECT_TRUE(parseJSON(R"({"a":{"b":1}})", 2).has_value());
  EXPECT_FALSE(parseJSON(R"({"a":{"b":[]}})", 2).has_value());

  // Far beyond the limit must fail cleanly rather than exhaust the stack.
  EXPECT_FALSE(parseJSON(nested(100000)).has_value());
}

TEST(JSONParse, RoundTripsWhatWeWrite) {
  const json::value v = {
      {"s", "<a href=\"x\">&\xe2\x80\xa8</a>\t"},
      {"n", json::array{int64_t{-1}, uint64_t{18446744073709551615ull}, 0.25, 1e21}},
      {"o", json::object{{"k", nullptr}}},
  };
  // Both layouts must decode to a value equal to the original.
  for (const std::string& text : {compactJSON(v), indentedJSON(v)}) {
    Result<json::value> back = parseJSON(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, v) << text;
  }
}

}  // namespace
}  // namespace tq
