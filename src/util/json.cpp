#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

namespace tq {
namespace json = boost::json;

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one (stray continuation byte, overlong form, surrogate, above
// U+10FFFF, or cut short).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// ASCII bytes that cannot stand for themselves in a JSON string. With Html,
// "<", ">" and "&" are escaped too so that JSON embedded in an HTML page
// cannot end a <script> element or open markup there.
template <bool Html>
bool needsEscape(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  return Html && (c == '<' || c == '>' || c == '&');
}

void appendASCIIEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// Html is a template parameter so the per-byte loop stays branch-lean.
template <bool Html>
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes that need no escape are copied in runs: most texts have none.
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (needsEscape<Html>(c)) {
        out.append(s.substr(runStart, i - runStart));
        appendASCIIEscape(out, c);
        runStart = i + 1;
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(s, i);
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end a line in JavaScript source.
    const bool lineSeparator = len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
    if (len != 0 && !lineSeparator) {
      i += len;
      continue;
    }
    out.append(s.substr(runStart, i - runStart));
    if (lineSeparator) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      // Our parser refuses invalid UTF-8, so a stray byte is written as
      // U+FFFD to keep every text we write readable by ourselves.
      out += "\\ufffd";
      ++i;
    }
    runStart = i;
  }
  out.append(s.substr(runStart));
  out.push_back('"');
}

void appendNumber(std::string& out, double d) {
  // JSON has no text for infinities and NaN; null is what such a value
  // becomes elsewhere too (JavaScript's JSON.stringify).
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", d);
}

void appendString(std::string& out, std::string_view s, JsonEscape escape) {
  if (escape == JsonEscape::plain) {
    appendString<false>(out, s);
  } else {
    appendString<true>(out, s);
  }
}

// indent < 0: compact; otherwise the depth of v for the indented layout.
void appendValue(std::string& out, const json::value& v, int indent, JsonEscape escape) {
  const auto newline = [&](int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); return;
    case json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); return;
    case json::kind::double_: appendNumber(out, v.get_double()); return;
    case json::kind::string: appendString(out, v.get_string(), escape); return;
    case json::kind::array: {
      const json::array& arr = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const json::value& elem : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(indent + 1);
        appendValue(out, elem, indent >= 0 ? indent + 1 : -1, escape);
      }
      if (indent >= 0 && !arr.empty()) newline(indent);
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      const json::object& obj = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& member : obj) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(indent + 1);
        appendString(out, member.key(), escape);
        out += indent >= 0 ? ": " : ":";
        appendValue(out, member.value(), indent >= 0 ? indent + 1 : -1, escape);
      }
      if (indent >= 0 && !obj.empty()) newline(indent);
      out.push_back('}');
      return;
    }
  }
}

std::string describeParseError(const boost::system::error_code& ec, std::size_t maxDepth) {
  if (ec == json::error::too_deep) return fmt::format("nested deeper than {} levels", maxDepth);
  if (ec == json::error::incomplete) return "unexpected end of input";
  if (ec == json::error::extra_data) return "unexpected data after the value";
  return ec.message();
}

Error parseError(std::string_view text, std::size_t offset, std::string_view reason) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  return errorf("invalid JSON at line {}, column {}: {}", line, column, reason);
}

}  // namespace

std::string compactJSON(const json::value& v, JsonEscape escape) {
  std::string out;
  appendValue(out, v, -1, escape);
  return out;
}

std::string indentedJSON(const json::value& v) {
  std::string out;
  appendValue(out, v, 0, JsonEscape::html);
  out.push_back('\n');
  return out;
}

void appendIndentedJSON(std::string& out, const json::value& v, int depth) {
  appendValue(out, v, depth, JsonEscape::html);
}

Result<json::value> parseJSON(std::string_view text, std::size_t maxDepth) {
  json::parse_options options;
  options.max_depth = maxDepth;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some stops at the end of the value (after trailing white space),
  // or at the byte it could not accept: either way the count is the offset
  // to report.
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (ec) return fail(parseError(text, used, describeParseError(ec, maxDepth)));
  if (used < text.size()) return fail(parseError(text, used, "unexpected data after the value"));
  parser.finish(ec);
  if (ec) return fail(parseError(text, text.size(), describeParseError(ec, maxDepth)));
  return parser.release();
}

}  // namespace tq
