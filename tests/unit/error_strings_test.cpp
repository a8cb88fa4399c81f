#include <gtest/gtest.h>

#include <cerrno>

#include "util/error.h"
#include "util/strings.h"

namespace tq {
namespace {

TEST(Error, WrappingKeepsUserErrorAndErrnoAnywhereInTheChain) {
  const Error user = badRequest("name {} is taken", quote("bob"));
  const Error wrapped = wrapf(user.wrap("create user"), "request {}", 7);
  EXPECT_EQ(wrapped.message(), "request 7: create user: name \"bob\" is taken");
  EXPECT_TRUE(wrapped.isUser());
  EXPECT_EQ(wrapped.cause()->cause()->message(), "name \"bob\" is taken");

  const Error sys = sysError("open /x", ENOENT).wrap("load");
  EXPECT_EQ(sys.message(), "load: open /x: No such file or directory");
  EXPECT_EQ(sys.sysErrno(), ENOENT);
  EXPECT_FALSE(sys.isUser());
  EXPECT_FALSE(errorf("plain {}", 1).isUser());
}

TEST(Error, JoinedErrorsPrintOneCausePerLine) {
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

}  // namespace
}  // namespace tq
