// How API handlers speak JSON: reading request bodies, writing results and
// errors. Every handler uses only these helpers, so status codes, headers
// and error bodies are the same everywhere.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "util/error.h"
#include "web/http.h"

namespace tq::api {

// Sets Content-Type "application/json; charset=utf-8" and Cache-Control
// "no-store", the status, and the body: v as compact JSON with "<", ">"
// and "&" inside strings escaped (\u003c, \u003e, \u0026), then "\n".
// Replaces any body already written.
void writeJSON(http::Response& resp, int status, const boost::json::value& v);

// writeJSON for an object assembled on the spot: its members are written
// with their keys in ascending order, whatever order they were added in.
void writeMap(http::Response& resp, int status, boost::json::object obj);

// The plain success answer: 200 {"ok": true}.
void writeOK(http::Response& resp);

// The user error "no such user", answered when a request names (or is made
// by) a user the configuration no longer holds.
Error noSuchUser();

// The error body {"error": text}, plus {"code": code} when code is not
// empty (the access gates' machine-readable codes).
void writeError(http::Response& resp, int status, std::string_view text, std::string_view code = {});

// The one place errors become answers: a user error anywhere in err's chain
// gives 400 with its text; any other error is logged at level error
// ("request failed", attribute err) and gives 500 with its text.
void writeErr(http::Response& resp, const Error& err);

// Decodes the first JSON value of the body; anything after it is ignored.
// The server caps the body at http::kMaxBody; a body it cut is refused
// even when its first bytes are well-formed JSON. Nesting deeper than Boost.JSON's default
// (32) is refused. Every failure (empty body, cut value, syntax error) is
// the user error "invalid JSON: <decoder message>".
Result<boost::json::value> readJSON(const http::Request& req);

// A partial update: each top-level key of the body's JSON object with its
// raw, not yet decoded value. A key present with null counts as supplied.
// Errors: those of readJSON, and "invalid JSON: ..." when the value is not
// an object.
using fieldMap = std::map<std::string, boost::json::value, std::less<>>;
Result<fieldMap> decodeFields(const http::Request& req);

// The body's first JSON value, which must be an object. Errors: those of
// readJSON and "invalid JSON: expected an object".
Result<boost::json::object> readObject(const http::Request& req);

// Members of a request object, found by name ignoring ASCII case (of two
// spellings the later wins), the way request records are decoded.
const boost::json::value* member(const boost::json::object& obj, std::string_view key);
// A text member: "" when absent or null; "invalid JSON: <key>: expected a
// string" for any other type.
Result<std::string> textMember(const boost::json::object& obj, std::string_view key);
// A boolean member: nothing when absent or null; "invalid JSON: <key>:
// expected a boolean" for any other type.
Result<std::optional<bool>> boolMember(const boost::json::object& obj, std::string_view key);

// A request body of text members only (sign-in forms): readObject, then
// textMember for each key, in the order of keys.
Result<std::vector<std::string>> readTexts(const http::Request& req, std::initializer_list<std::string_view> keys);

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// One key of a partial update: when key is present in fields, its value
// is decoded into target; an absent key leaves target alone. null resets an
// optional target and leaves any other target unchanged (it still counts
// as supplied). A value of the wrong type is the user error
// "<key>: <decoder message>" and leaves target unchanged.
template <class T>
Status field(const fieldMap& fields, std::string_view key, T& target) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  if (it->second.is_null()) {
    if constexpr (isOptional<T>::value) target.reset();
    return {};
  }
  if constexpr (isOptional<T>::value) {
    auto decoded = boost::json::try_value_to<typename T::value_type>(it->second);
    if (!decoded) return fail(badRequest("{}: {}", key, decoded.error().message()));
    target = std::move(*decoded);
  } else {
    auto decoded = boost::json::try_value_to<T>(it->second);
    if (!decoded) return fail(badRequest("{}: {}", key, decoded.error().message()));
    target = std::move(*decoded);
  }
  return {};
}

}  // namespace tq::api
