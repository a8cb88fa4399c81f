/*
 * Text helpers built on one UTF-8 decoder. decodeRune reads a single code point or flags one bad
 * byte. quote, countRunes and equalFold walk a string by calling it over and over and dropping
 * r.size bytes each round, so invalid input always advances by one byte and the loops always end.
 * The ASCII helpers, split, join and trimSpace work on raw bytes without decoding. leadingInt is a
 * separate parser that picks the base from the prefix and builds the value as a negative number so
 * the whole int64 range fits.
 */
#include "util/strings.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace tq {
namespace {

// Result of one decode step; callers advance by size, which is 1 for every invalid byte.
struct Rune {
  char32_t value;  // the code point, or the byte itself when invalid
  int size;        // bytes consumed
  bool valid;
};

// Decodes one UTF-8 sequence at the front of s (s not empty). Overlong
// forms, surrogates and values above U+10FFFF are invalid, as is a
// truncated sequence; an invalid sequence consumes exactly one byte.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  char32_t min;
  char32_t r;
  // The lead byte's high bits give how many continuation bytes follow and the smallest value that
  // length may encode. For example, C3 A9 gives need 1 and r = 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9, which is at least 0x80, so it is valid.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, min = 0x80, r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, min = 0x800, r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, min = 0x10000, r = b0 & 0x07;
  } else {
    // Continuation bytes (10xxxxxx) and bytes F8..FF cannot start a sequence.
    return {b0, 1, false};
  }
  if (s.size() < static_cast<std::size_t>(need) + 1) return {b0, 1, false};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  // The min check rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {b0, 1, false};
  return {r, need + 1, true};
}

// Characters that are not printable although they are valid: C1 controls,
// spaces other than U+0020, format characters, line and paragraph
// separators, private use, specials and noncharacters.
bool printable(char32_t r) {
  // C0 controls and DEL are settled first, so printable ASCII returns before any of the Unicode
  // range checks.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E || r == 0x061C) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Everything from plane 14 up, which covers tags, variation selectors and the private-use planes
  // 15 and 16.
  if (r >= 0xE0000) return false;
  return true;
}

// Lower-cases ASCII letters and maps two non-ASCII characters onto ASCII letters. All other values
// pass through unchanged, so they only compare equal to themselves.
char32_t foldToASCII(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return r;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    // An invalid byte is always escaped as a byte, even if its value is a printable code point: a
    // lone E9 becomes \xe9, not é.
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (printable(r.value)) {
      // Copies the input bytes rather than re-encoding, since a valid sequence is already the
      // exact encoding of its code point.
      out.append(s.substr(0, r.size));
    } else {
      switch (r.value) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.value < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
          } else if (r.value < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.value));
          }
      }
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

std::size_t countRunes(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    // A byte that is not valid UTF-8 has size 1, so it counts as one rune.
    s.remove_prefix(decodeRune(s).size);
    ++n;
  }
  return n;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const Rune ra = decodeRune(a);
    const Rune rb = decodeRune(b);
    // A valid code point never matches an invalid byte, even when the numeric values are equal;
    // invalid bytes compare by raw value.
    if (ra.valid != rb.valid) return false;
    // KELVIN SIGN (3 bytes) matches "k" (1 byte), which is why each side advances by its own size
    // rather than a shared one.
    const bool same = ra.valid ? foldToASCII(ra.value) == foldToASCII(rb.value) : ra.value == rb.value;
    if (!same) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  // Both sides must run out together; one being a prefix of the other is not a match.
  return a.empty() && b.empty();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    // A trailing separator yields a final empty part: "a,b," splits into "a", "b", "".
    const std::size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(kSpace);
  // Input made only of white space gives an empty view.
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::optional<int64_t> leadingInt(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') {
    negative = s[i] == '-';
    ++i;
  }
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  int base = 10;
  bool sawDigit = false;
  // A leading 0 counts as a digit by itself. "0x" therefore yields 0, and "09" stops at 9 because
  // 9 is not an octal digit, also yielding 0.
  if (at(i) == '0') {
    const char p = at(i + 1);
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      ++i;
    }
    sawDigit = true;  // the "0" itself
  }
  // 99 marks characters that are not hex digits, and it is never below base; every value is mapped
  // to -1 when it is not a digit of this base.
  auto digit = [base](char c) -> int {
    int d = 99;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d < base ? d : -1;
  };
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    const int d = digit(s[i]);
    if (d < 0) break;
    // Rejects the digit before value * base - d could fall below INT64_MIN.
    if (value < (INT64_MIN + d) / base) return std::nullopt;
    value = value * base - d;
    sawDigit = true;
  }
  if (!sawDigit) return std::nullopt;
  if (negative) return value;
  // A magnitude of 9223372036854775808 fits only when negative; without a minus sign it is out of
  // range.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

}  // namespace tq
