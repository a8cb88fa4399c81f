// The log viewer and the log download.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/app.h"
#include "api/json_io.h"
#include "logging/log_tail.h"
#include "util/strings.h"

namespace tq {

namespace json = boost::json;

namespace {

constexpr int64_t kDefaultLogLines = 200;
constexpr int64_t kMaxLogLines = 2000;

}  // namespace

void App::logs(http::Request& req, http::Response& resp) {
  int64_t limit = kDefaultLogLines;
  // Anything missing, unparsable or outside 1 to 2000 falls back to 200, so "0" or "5000" both
  // give 200 lines.
  if (std::optional<int64_t> n = leadingInt(req.queryValue("limit")); n && *n >= 1 && *n <= kMaxLogLines) limit = *n;
  // Only the exact value "1" selects audit lines; "true" or "yes" does not.
  const bool auditOnly = req.queryValue("audit") == "1";

  Result<std::vector<std::string>> lines = readLogTail(p_.logPath, limit, req.queryValue("level"), auditOnly);
  if (!lines) return api::writeErr(resp, lines.error());
  json::array out;
  out.reserve(lines->size());
  for (const std::string& line : *lines) {
    // readLogTail only returns lines that parsed as objects.
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    // A line that fails to parse is left out rather than failing the whole request.
    if (!ec) out.push_back(std::move(v));
  }
  api::writeMap(resp, 200, json::object{{"lines", std::move(out)}});
}

void App::downloadLog(http::Request& /*req*/, http::Response& resp) {
  // The download name is the last path component, or the whole path when it contains no slash.
  const std::size_t slash = p_.logPath.rfind('/');
  const std::string name = slash == std::string::npos ? p_.logPath : p_.logPath.substr(slash + 1);
  resp.headers.set("Content-Type", "application/x-ndjson");
  resp.headers.set("Content-Disposition", "attachment; filename=" + quote(name));
  // No body is built here; only resp.file is set, to the log's path.
  resp.file = p_.logPath;
}

}  // namespace tq
