/*
 * Looks up the embedded browser files by name, derives a content version for each from its
 * SHA-256, rewrites quoted page references to carry those versions, and answers requests with
 * embedded bytes, honouring one byte range. assetVersions and indexPage build their results once,
 * in function-local statics, on first call. checkEmbeddedAssets calls required on each file the
 * program needs and then both builders, so a missing file ends the program at start-up rather than
 * during a request.
 */
#include "api/assets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "util/codec.h"
#include "util/strings.h"
#include "web/file_response.h"

namespace tq::api {

namespace {

// The name is printed with an explicit length because a string_view need not end in a null byte;
// the program then exits with status 1.
[[noreturn]] void brokenBuild(std::string_view name) {
  std::fprintf(stderr, "tarnquill: the embedded web file %.*s is missing (broken build)\n",
               static_cast<int>(name.size()), name.data());
  std::exit(1);
}

std::string_view required(std::string_view name) {
  std::optional<std::string_view> bytes = embeddedFile(name);
  if (!bytes) brokenBuild(name);
  return *bytes;
}

}  // namespace

// A linear scan with exact name comparison; if the table held a name twice, the first entry would
// win.
std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const RawFile& f : rawFiles()) {
    if (name == f.name) return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::nullopt;
}

std::string contentVersion(std::string_view bytes) {
  const std::array<uint8_t, 32> digest = sha256(bytes);
  // Only the first 5 of the 32 digest bytes are encoded, which gives ten hex digits.
  return hexEncode(std::span<const uint8_t>(digest.data(), 5));
}

const std::map<std::string, std::string, std::less<>>& assetVersions() {
  static const auto versions = [] {
    std::map<std::string, std::string, std::less<>> out;
    // required exits if a versioned file is missing, so the map holds exactly one entry per
    // kVersionedFiles name.
    for (std::string_view name : kVersionedFiles) out.emplace(name, contentVersion(required(name)));
    return out;
  }();
  return versions;
}

std::string fingerprint(std::string_view page, std::string_view prefix) {
  std::string out(page);
  for (const auto& [name, version] : assetVersions()) {
    const std::string from = fmt::format("\"{}{}\"", prefix, name);
    const std::string to = fmt::format("\"{}{}?v={}\"", prefix, name, version);
    // The search resumes after the inserted text, so a new version is never scanned again. A
    // reference that already carries "?v=" does not match, because from needs the closing quote
    // right after the name.
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

const std::string& indexPage() {
  static const std::string page = fingerprint(required("index.html"), "/");
  return page;
}

std::string_view contentTypeFor(std::string_view name) {
  struct kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr kind kKinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".woff2", "font/woff2"},
  };
  for (const kind& k : kKinds) {
    if (name.ends_with(k.ext)) return k.type;
  }
  // No extension in the table matches the end of the name.
  return "application/octet-stream";
}

void serveBytes(const http::Request& req, http::Response& resp, std::string_view bytes,
                std::string_view contentType) {
  resp.headers.set("Content-Type", std::string(contentType));
  resp.headers.set("Accept-Ranges", "bytes");
  const auto size = static_cast<std::uint64_t>(bytes.size());
  http::ByteRange range{0, size};
  const bool readMethod = req.method == "GET" || req.method == "HEAD";
  if (readMethod && req.headers.has("Range")) {
    // parseRange fills range only on kRange; kNone, for example several ranges, restores the whole
    // file.
    switch (http::parseRange(req.headers.get("Range"), size, range)) {
      case http::RangeResult::kNone:
        range = {0, size};
        break;
      case http::RangeResult::kRange:
        resp.status = 206;
        resp.headers.set("Content-Range",
                         fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
        break;
      case http::RangeResult::kUnsatisfiable:
        resp.status = 416;
        resp.headers.set("Content-Range", fmt::format("bytes */{}", size));
        resp.headers.set("Content-Type", "text/plain; charset=utf-8");
        resp.body = "invalid range\n";
        return;
    }
  }
  // Without a Range header, range still spans the whole body.
  resp.body.assign(bytes.substr(range.first, range.length));
}

void checkEmbeddedAssets() {
  for (std::string_view name : {"index.html", "setup.html", "app.js", "app.css", "setup.js", "favicon.svg",
                                "apple-touch-icon.png"}) {
    required(name);
  }
  // Built here so that hashing and page rewriting happen at start-up, not on the first request.
  assetVersions();
  indexPage();
}

}  // namespace tq::api
