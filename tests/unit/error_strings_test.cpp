/*
 * Tests the error type's wrapping and joining, the quote escaper and the string helpers, ending
 * with leadingInt. An Error chains causes: message() joins the layers with ": ", cause() steps one
 * layer inward, and flags such as isUser and sysErrno are still visible from the outermost wrap.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/strings.h"

namespace tq {
namespace {

// The user flag set by badRequest at the innermost level survives two wraps, and two cause() calls
// from the outer error reach the original message.
TEST(Error, WrappingKeepsUserErrorAndErrnoAnywhereInTheChain) {
  const Error user = badRequest("name {} is taken", quote("bob"));
  const Error wrapped = wrapf(user.wrap("create user"), "request {}", 7);
  EXPECT_EQ(wrapped.message(), "request 7: create user: name \"bob\" is taken");
  EXPECT_TRUE(wrapped.isUser());
  EXPECT_EQ(wrapped.cause()->cause()->message(), "name \"bob\" is taken");

  // sysError appends the system's text for the errno and keeps the number for sysErrno through
  // wrapping, without marking the error as a user error.
  const Error sys = sysError("open /x", ENOENT).wrap("load");
  EXPECT_EQ(sys.message(), "load: open /x: No such file or directory");
  EXPECT_EQ(sys.sysErrno(), ENOENT);
  EXPECT_FALSE(sys.isUser());
  EXPECT_FALSE(errorf("plain {}", 1).isUser());
}

TEST(Error, JoinedErrorsPrintOneCausePerLine) {
  // Joined errors are listed one per line in input order, with no prefix of their own.
  const Error joined = joinErrors({Error("remove link: busy"), userError("remove table: gone")});
  EXPECT_EQ(joined.message(), "remove link: busy\nremove table: gone");
}

TEST(Quote, EscapesLikeAStringLiteral) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"bob", "\"bob\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r\a\b\f\v", "\"tab\\there\\nnl\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3", "\"\\xc3\""},              // truncated sequence
      {"\xc0\x80", "\"\\xc0\\x80\""},     // overlong NUL
      {"\xc2\xa0", "\"\\u00a0\""},        // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},    // line separator
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Each invalid byte counts as one rune; equalFold uses Unicode case folding, so the Kelvin sign
// matches k, but it does not strip accents.
TEST(Strings, RunesFoldingAndTrimming) {
  EXPECT_EQ(countRunes("abc"), 3u);
  EXPECT_EQ(countRunes("\xc3\xa9\xc3\xa9"), 2u);
  EXPECT_EQ(countRunes("\xff\xfe" "a"), 3u);  // invalid bytes count one each

  EXPECT_TRUE(equalFold("BOB", "bob"));
  EXPECT_TRUE(equalFold("\xe2\x84\xaa" "im", "kim"));  // KELVIN SIGN
  EXPECT_FALSE(equalFold("bob", "bo"));
  EXPECT_FALSE(equalFold("\xc3\xa9", "e"));
  EXPECT_TRUE(equalFoldASCII("ListenPort", "listenport"));

  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(join({"Admin", "BOB"}, ", "), "Admin, BOB");
}

// Reads an optional sign and a number after leading whitespace, with 0x, 0o or 0b prefixes or a
// bare leading 0 for octal, stopping at the first unusable byte; a prefix with no valid digit
// after it yields just the 0.
TEST(LeadingInt, ReadsTheNumberAtTheStart) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // Leading zeros do not count towards overflow: the last case is octal 12, which is 10;
  // -0x8000000000000000 is accepted because the minimum's magnitude is one more than the
  // maximum's.
  const Case accepted[] = {
      {"12abc", 12},
      {"  -7", -7},
      {"\t 8", 8},
      {"+5", 5},
      {"0", 0},
      {"-0", 0},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"0b102", 2},   // stops at the first digit the base lacks
      {"09", 0},
      {"0x", 0},      // the "0" alone is a number
      {"0b", 0},
      {"0o8", 0},
      {"0xg", 0},
      {"1_000", 1},
      {"12 34", 12},
      {"9223372036854775807", kMax},
      {"9223372036854775807x", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000", kMin},
      {"0777777777777777777777", kMax},
      {"00000000000000000000000000012", 10},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.in);
    const std::optional<int64_t> got = leadingInt(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }

  // Rejected: no digits at all, whitespace between sign and digits, two signs, and any value
  // outside the int64 range, even by one, in either direction.
  const std::string_view rejected[] = {
      "",
      "   ",
      "abc",
      "-",
      "+",
      "- 5",
      "+-5",
      "x12",
      "ff",
      "9223372036854775808",
      "-9223372036854775809",
      "0x8000000000000000",
      "99999999999999999999",
      "18446744073709551616",  // 2^64: wraps to 0 if not checked
  };
  for (std::string_view in : rejected) {
    SCOPED_TRACE(in);
    const std::optional<int64_t> got = leadingInt(in);
    EXPECT_FALSE(got.has_value()) << *got;
  }
}

}  // namespace
}  // namespace tq
