// JSON text in and out, on top of Boost.JSON values.
//
// Output is written by our own serialiser so that the text is exactly what
// people and other programs expect: object members in insertion order,
// numbers in their shortest round-trip form (never "1.5E0"), and by default
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026,
// \u2028, \u2029 so a JSON text can never close an HTML script or comment it
// ends up in.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/error.h"

namespace tq {

// Which characters besides quotes, backslashes and control characters
// are escaped in strings.
enum class JsonEscape {
  html,   // also "<", ">", "&", U+2028, U+2029: safe to embed in HTML pages
  plain,  // only U+2028 and U+2029 besides the required ones: for log
          // lines people read, where "<" and "&" should stay as they are
};

// One line, no blanks: {"a":1,"b":[true,null]}
std::string compactJSON(const boost::json::value& v, JsonEscape escape = JsonEscape::html);

// Indented by two blanks per level, one member or element per line, ": "
// after keys, empty objects and arrays as {} and []; ends with a newline.
std::string indentedJSON(const boost::json::value& v);

// Appends v laid out as indentedJSON lays out a value nested `depth`
// levels deep (no final newline), for writers that build a large document
// piece by piece.
void appendIndentedJSON(std::string& out, const boost::json::value& v, int depth);

// Parses one JSON text (UTF-8, nothing but white space after it). Nesting
// deeper than maxDepth is refused. A syntax error names the line and column:
// "invalid JSON at line 3, column 7: syntax error".
Result<boost::json::value> parseJSON(std::string_view text, std::size_t maxDepth = 64);

}  // namespace tq
