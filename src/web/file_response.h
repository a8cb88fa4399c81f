// Serving Response::file: the server turns a file response into an
// ordinary one before writing it, on the worker thread that ran the
// handler (the file is read there, not on a socket thread).
//
// Handled: a missing or non-regular file gives 404; Last-Modified and
// If-Modified-Since (304); a single "bytes=" range (206, or 416 when it
// lies past the end); several ranges are ignored and the whole file sent,
// which HTTP allows. The selected bytes are read into the body, so this is
// meant for files of a few megabytes (logs, backups), not for media.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <cstdint>
#include <string_view>

#include "web/http.h"

namespace tq::http {

// Precondition: resp.file is set. Afterwards it is not, and status,
// headers and body describe what to send. Handler-set headers are kept
// (Content-Type defaults to application/octet-stream).
void resolveFile(const Request& req, Response& resp);

// The part of a body one Range header asks for.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeResult { kNone, kRange, kUnsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a body of size bytes.
// Anything unparsable, and several ranges: kNone (send the whole body).
RangeResult parseRange(std::string_view header, std::uint64_t size, ByteRange& out);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::time_t t);
// Also accepts the obsolete RFC 850 and asctime forms, as HTTP requires.
std::optional<std::time_t> parseHTTPDate(std::string_view s);

}  // namespace tq::http
