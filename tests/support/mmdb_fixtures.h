// MaxMind DB files for tests, written by tests/support/write_mmdb.pl
// (Debian package libmaxmind-db-writer-perl), and gzip compression.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace tq::testing {

// The folder of this header; the build uses absolute source paths.
inline std::string supportDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/'));
}

// The text in single quotes for /bin/sh.
inline std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Writes a DB-IP-like database to path. kind is "country" (entries
// "NETWORK=ISO:Name") or "asn" (entries "NETWORK=NUMBER:Organisation").
// False when the writer failed (its message is on standard error).
inline bool writeMMDB(const std::string& path, std::string_view kind, const std::vector<std::string>& entries) {
  std::string cmd = "perl " + shellQuote(supportDir() + "/write_mmdb.pl") + " " + shellQuote(path) + " " +
                    shellQuote(kind);
  for (const auto& e : entries) cmd += " " + shellQuote(e);
  return std::system(cmd.c_str()) == 0;
}

// data as one gzip member.
inline std::string gzipped(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace tq::testing
