/*
 * Turns a response that names a file into one carrying the file's bytes, with support for
 * conditional and range GETs. resolveFile takes the path out of resp.file, opens and stats it, and
 * sets Last-Modified and Accept-Ranges. It then answers 304 for a satisfied If-Modified-Since, 416
 * or 206 according to parseRange, or reads the chosen span with readAt. The date helpers convert
 * between time_t and the HTTP header formats. Conditional and range handling apply only to GET or
 * HEAD when the caller left the status at 200.
 */
#include "web/file_response.h"

#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/strings.h"

namespace tq::http {

std::string formatHTTPDate(std::time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 if the buffer is too small; a date like "Thu, 01 Jan 1970 00:00:00 GMT"
  // needs 29 characters.
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> parseHTTPDate(std::string_view s) {
  std::string text(trimSpace(s));
  // strptime's %a/%b are locale-dependent, but the service runs in the C
  // locale; the three layouts HTTP/1.1 recipients must accept.
  static const char* const kLayouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                         "%a %b %e %H:%M:%S %Y"};
  for (const char* layout : kLayouts) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), layout, &tm);
    // The whole text must match a layout; timegm reads the fields as UTC.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

namespace {

bool parseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // All of s must be digits: "12x" and "+5" are rejected.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

RangeResult parseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = trimSpace(header);
  if (!header.starts_with("bytes=")) return RangeResult::kNone;
  std::string_view spec = trimSpace(header.substr(6));
  // Multiple ranges are not served; the header is ignored and the whole file is sent.
  if (spec.find(',') != std::string_view::npos) return RangeResult::kNone;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  std::string_view a = trimSpace(spec.substr(0, dash));
  std::string_view b = trimSpace(spec.substr(dash + 1));
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  if (a.empty()) {  // suffix: the last y bytes
    if (!parseUint(b, y)) return RangeResult::kNone;
    // "bytes=-0", or any suffix range on an empty file, cannot be satisfied.
    if (y == 0 || size == 0) return RangeResult::kUnsatisfiable;
    y = std::min(y, size);
    // Size 100 with "bytes=-30" gives {70, 30}; "bytes=-500" is clamped to {0, 100}.
    out = {size - y, y};
    return RangeResult::kRange;
  }
  if (!parseUint(a, x)) return RangeResult::kNone;
  if (b.empty()) {
    // An open end means the range runs to the last byte.
    y = size == 0 ? 0 : size - 1;
  } else if (!parseUint(b, y) || y < x) {
    return RangeResult::kNone;
  }
  if (x >= size) return RangeResult::kUnsatisfiable;
  y = std::min(y, size - 1);
  // "bytes=90-200" on size 100 is clamped to {90, 10}.
  out = {x, y - x + 1};
  return RangeResult::kRange;
}

namespace {

void notFound(Response& resp) {
  resp.status = 404;
  // Drops any headers set earlier, such as Last-Modified, so a 404 carries only its own.
  resp.headers = Headers{};
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.body = "404 page not found\n";
}

// pread until done: a short read on a regular file only means EINTR or a
// file shrinking underneath us, and the latter is reported as an error.
bool readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read before length is reached means the file ended early, that is, it shrank.
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

void resolveFile(const Request& req, Response& resp) {
  // The path is moved out, so resp.file is empty on every return path.
  std::string path = std::move(*resp.file);
  resp.file.reset();
  resp.body.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    notFound(resp);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    notFound(resp);
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  // A Content-Type chosen by the caller is kept.
  if (!resp.headers.has("Content-Type")) resp.headers.set("Content-Type", "application/octet-stream");
  resp.headers.set("Last-Modified", formatHTTPDate(mtime));
  resp.headers.set("Accept-Ranges", "bytes");

  const bool readMethod = req.method == "GET" || req.method == "HEAD";
  if (readMethod && resp.status == 200) {
    // Last-Modified has one-second resolution, so compare in whole seconds.
    if (auto since = parseHTTPDate(req.headers.get("If-Modified-Since")); since && mtime <= *since) {
      close(fd);
      resp.status = 304;
      // A 304 carries no body, so Content-Type is removed.
      resp.headers.remove("Content-Type");
      return;
    }
  }
  ByteRange range{0, size};
  if (readMethod && resp.status == 200 && req.headers.has("Range")) {
    switch (parseRange(req.headers.get("Range"), size, range)) {
      case RangeResult::kNone:
        // An ignored Range header serves the whole file with status 200.
        range = {0, size};
        break;
      case RangeResult::kRange:
        resp.status = 206;
        resp.headers.set("Content-Range",
                         fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
        break;
      case RangeResult::kUnsatisfiable:
        close(fd);
        resp.status = 416;
        resp.headers.set("Content-Range", fmt::format("bytes */{}", size));
        resp.headers.set("Content-Type", "text/plain; charset=utf-8");
        resp.body = "invalid range\n";
        return;
    }
  }
  // Any other method or status reads the whole file.
  bool ok = readAt(fd, range.first, range.length, resp.body);
  close(fd);
  if (!ok) {
    resp.status = 500;
    // Resets the headers, so Content-Range and Last-Modified do not describe a body that was never
    // sent.
    resp.headers = Headers{};
    resp.headers.set("Content-Type", "text/plain; charset=utf-8");
    resp.body = "the file changed while being read\n";
  }
}

}  // namespace tq::http
