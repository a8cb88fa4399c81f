// The browser files, built into the program from web/ (the build step is
// scripts/embed-assets.cmake) and served from memory: nothing is read
// from disk at run time.
//
// The page shells name their script and style sheet with a content
// version ("/app.js?v=0123456789"), so a new build changes the URLs; a
// file fetched under its current version may be cached for a year, while
// the shells are always revalidated.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/http.h"

namespace tq::api {

// One embedded file as the generated source lists it. Plain pointers so
// the table is constant-initialised, usable before main.
struct RawFile {
  const char* name;  // relative to web/, "/" separated: "app.js", "decoy/nginx-index.html"
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file (the generated source defines it).
std::span<const RawFile> rawFiles();

// The bytes of an embedded file; nothing when the build has no such file.
std::optional<std::string_view> embeddedFile(std::string_view name);

// The files whose references carry a content version.
inline constexpr std::string_view kVersionedFiles[] = {"app.js", "setup.js", "app.css"};
// The serif display font of the wordmark; optional in the tree (app.css
// falls back to a system serif without it).
inline constexpr std::string_view kFontFile = "wordmark-font.woff2";

inline constexpr std::string_view kCacheForever = "public, max-age=31536000, immutable";

// File name to version: the first 5 bytes of the SHA-256 of the file, as
// ten lower-case hexadecimal digits. Built on first use.
const std::map<std::string, std::string, std::less<>>& assetVersions();

// The version of one file out of the bytes given.
std::string contentVersion(std::string_view bytes);

// Every quoted reference "<prefix><file>" to a versioned file becomes
// "<prefix><file>?v=<version>"; references written any other way stay.
std::string fingerprint(std::string_view page, std::string_view prefix);

// index.html fingerprinted with the prefix "/". Built on first use.
const std::string& indexPage();

// The Content-Type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view name);

// Answers with bytes as a static file server does: the content type given,
// "Accept-Ranges: bytes", one "bytes=" range honoured on GET and HEAD
// (206, or 416 past the end; several ranges get the whole file), no
// Last-Modified and no ETag.
void serveBytes(const http::Request& req, http::Response& resp, std::string_view bytes,
                std::string_view contentType);

// Checks that every file the front door cannot do without is embedded and
// builds the tables; exits the program with a message otherwise (a broken
// build). Runs at start-up.
void checkEmbeddedAssets();

}  // namespace tq::api
