// How API handlers speak JSON: reading request bodies, writing results and
// errors. Every handler uses only these helpers, so status codes, headers
// and error bodies are the same everywhere.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/error.h"
#include "web/http.h"

namespace tq::api {

// Sets Content-Type "application/json; charset=utf-8" and Cache-Control
// "no-store", the status, and the body: v as compact JSON with "<", ">"
// and "&" inside strings escaped (\u003c, \u003e, \u0026), then "\n".
// Replaces any body already written.
void writeJSON(http::Response& resp, int status, const boost::json::value& v);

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

}  // namespace tq::api
