/*
 * Turns request bodies into Boost.JSON values and API results into JSON responses. On the input
 * side readJSON is the only decoder: decodeFields, readObject and readTexts build on it, and
 * textMember and boolMember read single members through the case-insensitive lookup in member. On
 * the output side writeMap, writeOK, writeError and writeErr all end in writeJSON, so content
 * type, caching header and trailing newline are set in one place. writeErr is where a failed
 * Result becomes 400 or 500.
 */
#include "api/json_io.h"

#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>

#include "logging/log.h"
#include "util/strings.h"
#include "util/json.h"

namespace tq::api {

namespace json = boost::json;

// The headers are set, not appended, so earlier values of these two headers are replaced.
void writeJSON(http::Response& resp, int status, const json::value& v) {
  resp.headers.set("Content-Type", "application/json; charset=utf-8");
  resp.headers.set("Cache-Control", "no-store");
  resp.status = status;
  resp.body = compactJSON(v, JsonEscape::html);
  resp.body += '\n';
}

void writeMap(http::Response& resp, int status, json::object obj) {
  // Pointers are sorted instead of members so that no value is copied; the values are then moved
  // out of obj, which the function owns.
  std::vector<json::key_value_pair*> members;
  members.reserve(obj.size());
  for (auto& kv : obj) members.push_back(&kv);
  // Keys compare as bytes, so {"b":1,"Z":2,"a":3} is written as {"Z":2,"a":3,"b":1}.
  std::sort(members.begin(), members.end(),
            [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); });
  // The new object is created with room for every member, so filling it does not reallocate.
  json::object sorted(obj.size());
  for (json::key_value_pair* kv : members) sorted.emplace(kv->key(), std::move(kv->value()));
  writeJSON(resp, status, sorted);
}

void writeOK(http::Response& resp) { writeJSON(resp, 200, json::object{{"ok", true}}); }

Error noSuchUser() { return userError("no such user"); }

void writeError(http::Response& resp, int status, std::string_view text, std::string_view code) {
  json::object body;
  body["error"] = text;
  // An empty code leaves the "code" key out entirely rather than writing "".
  if (!code.empty()) body["code"] = code;
  writeJSON(resp, status, body);
}

void writeErr(http::Response& resp, const Error& err) {
  if (err.isUser()) {
    writeError(resp, 400, err.message());
    return;
  }
  // Only server-side errors are logged; user errors go back to the client unlogged.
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
  // done() is false when the body ended inside a value or before any value began.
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
  // Arrays, strings, numbers, booleans and null are all refused here.
  if (obj == nullptr) return fail(badRequest("invalid JSON: expected an object"));
  fieldMap fields;
  // Keys are kept exactly as sent, so unlike member() this lookup is case-sensitive.
  for (const auto& kv : *obj) fields.insert_or_assign(std::string(kv.key()), kv.value());
  return fields;
}

Result<json::object> readObject(const http::Request& req) {
  Result<json::value> v = readJSON(req);
  if (!v) return fail(v.error());
  json::object* obj = v->if_object();
  if (obj == nullptr) return fail(badRequest("invalid JSON: expected an object"));
  // Moving the object out avoids copying a body that may be large.
  return std::move(*obj);
}

const json::value* member(const json::object& obj, std::string_view key) {
  const json::value* found = nullptr;
  // The loop never stops early, so with both "code" and "Code" present the later one is returned.
  for (const auto& kv : obj) {
    if (equalFoldASCII(kv.key(), key)) found = &kv.value();
  }
  return found;
}

Result<std::string> textMember(const json::object& obj, std::string_view key) {
  const json::value* v = member(obj, key);
  // Absent and null both give "", so callers cannot tell them apart from an empty string.
  if (v == nullptr || v->is_null()) return std::string();
  if (const json::string* s = v->if_string()) return std::string(*s);
  return fail(badRequest("invalid JSON: {}: expected a string", key));
}

Result<std::optional<bool>> boolMember(const json::object& obj, std::string_view key) {
  const json::value* v = member(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (const bool* b = v->if_bool()) return std::optional<bool>(*b);
  return fail(badRequest("invalid JSON: {}: expected a boolean", key));
}

// The first member of the wrong type stops the read; later keys are not examined.
Result<std::vector<std::string>> readTexts(const http::Request& req, std::initializer_list<std::string_view> keys) {
  Result<json::object> obj = readObject(req);
  if (!obj) return fail(obj.error());
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) {
    Result<std::string> text = textMember(*obj, key);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace tq::api
