// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// The value in double quotes with backslash escapes, the way messages quote
// names and user input ("unknown command \"x\"", "user \"b\\tob\": ...").
// Printable Unicode stays as it is; control and other non-printable
// characters become \n, \t, \xNN, \uNNNN or \UNNNNNNNN; bytes that are not
// valid UTF-8 become \xNN.
std::string quote(std::string_view s);

// Number of Unicode code points; a byte that is not part of valid UTF-8
// counts as one.
std::size_t countRunes(std::string_view s);

// ASCII-only lower-casing and case-insensitive comparison: user names and
// JSON keys are ASCII by rule, so this is the "ignoring letter case" match.
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// Case-insensitive comparison under simple Unicode case folding, for
// matching user input against ASCII names: besides ASCII letters it folds
// the two non-ASCII characters whose simple fold is an ASCII letter
// (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s). Other non-ASCII
// characters only match themselves.
bool equalFold(std::string_view a, std::string_view b);

// The parts of s between occurrences of sep (an empty s gives one empty part).
std::vector<std::string_view> split(std::string_view s, char sep);

// Joins the parts with sep between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// s without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

// The integer at the start of s, for lenient query parameters: leading
// blanks skipped, an optional sign, then "0x"/"0X" (hexadecimal), "0o"/"0O"
// or a plain leading "0" (octal), "0b"/"0B" (binary) or decimal digits;
// reading stops at the first character that cannot continue the number
// ("12abc" is 12, "0x" is 0, "09" is 0). Nothing when no digit can be read
// or the value does not fit in 64 bits.
std::optional<int64_t> leadingInt(std::string_view s);

}  // namespace tq
