#include "api/json_io.h"

#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>

#include "logging/log.h"
#include "util/json.h"

namespace tq::api {

namespace json = boost::json;

void writeJSON(http::Response& resp, int status, const json::value& v) {
  resp.headers.set("Content-Type", "application/json; charset=utf-8");
  resp.headers.set("Cache-Control", "no-store");
  resp.status = status;
  resp.body = compactJSON(v, JsonEscape::html);
  resp.body += '\n';
}

void writeError(http::Response& resp, int status, std::string_view text, std::string_view code) {
  json::object body;
  body["error"] = text;
  if (!code.empty()) body["code"] = code;
  writeJSON(resp, status, body);
}

void writeErr(http::Response& resp, const Error& err) {
  if (err.isUser()) {
    writeError(resp, 400, err.message());
    return;
  }
  logError("request failed", {{"err", err}});
  writeError(resp, 500, err.message());
}

namespace {

Error invalidJSON(const boost::system::error_code& ec) { return badRequest("invalid JSON: {}", ec.message()); }

}  // namespace

Result<json::value> readJSON(const http::Request& req) {
  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value, so trailing data
  // (a second value, garbage) is never looked at.
  parser.write_some(req.body.data(), req.body.size(), ec);
  if (ec) return fail(invalidJSON(ec));
  if (!parser.done()) {
    // A value still open where the server cut the body runs past the cap:
    // finishing it here could turn a cut number into a shorter valid one.
    if (req.bodyTruncated) return fail(invalidJSON(json::error::incomplete));
    // Also the empty body: finish reports the end of input the decoder
    // was still waiting for.
    parser.finish(ec);
    if (ec) return fail(invalidJSON(ec));
  }
  return parser.release();
}

Result<fieldMap> decodeFields(const http::Request& req) {
  Result<json::value> v = readJSON(req);
  if (!v) return fail(v.error());
  const json::object* obj = v->if_object();
  if (obj == nullptr) return fail(badRequest("invalid JSON: expected an object"));
  fieldMap fields;
  for (const auto& kv : *obj) fields.insert_or_assign(std::string(kv.key()), kv.value());
  return fields;
}

}  // namespace tq::api
