/*
 * Keeps the process-wide log state, an atomic threshold and a writer pointer guarded by gSinkMu,
 * and turns records into lines. logAt tests the threshold, copies the writer pointer under the
 * lock, then writes one JSON line to the writer or, with no writer, one text line to standard
 * error. setupLogging sets the threshold and installs a writer; useStderrLogging removes it.
 */
#include "logging/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "util/json.h"
#include "util/strings.h"

namespace tq {
namespace json = boost::json;

namespace {

// Relaxed ordering: no other data is published with the threshold, so a thread may only see a
// change a little late.
std::atomic<int> gLevel{kLevelInfo};

std::mutex gSinkMu;
// The destination of records; null means standard error. Guarded by
// gSinkMu, which is held only to copy the pointer: the writer has its own
// lock, and a record being written keeps its writer alive.
std::shared_ptr<rotatingWriter> gWriter;

// Sign and digits, like an integer in the level text ("+1", "-12").
// nullopt for anything else, including values beyond 64 bits.
std::optional<int64_t> parseOffset(std::string_view text) {
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const std::string_view digits = text.substr(1);
  // Digits are checked first because from_chars would stop quietly at a second sign or a blank;
  // "+" alone is refused by the size test.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Limiting the magnitude to INT64_MAX keeps the negation from overflowing.
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return text[0] == '-' ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

void appendJSON(std::string& out, const json::value& v) { out += compactJSON(v, JsonEscape::plain); }

// Texts that would be misread between blanks and "=" are quoted.
bool needsQuoting(std::string_view s) {
  // The empty text is quoted so "key=" never appears bare; control bytes, blank, quote, "=" and
  // DEL force quoting, bytes from 0x80 up do not.
  if (s.empty()) return true;
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= ' ' || c == '"' || c == '=' || c == 0x7f;
  });
}

void writeStderr(std::string_view line) {
  // stderr is unbuffered: one fwrite is one write, so lines stay whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

LogAttr::LogAttr(std::string k, const std::vector<std::string>& list) : key(std::move(k)) {
  json::array arr;
  arr.reserve(list.size());
  for (const std::string& s : list) arr.emplace_back(s);
  value = std::move(arr);
}

int parseLevel(std::string_view text) {
  std::string_view name = text;
  int64_t offset = 0;
  // The first sign splits name and offset: "warn+1" gives 4 + 1 = 5, "Error-2" 8 - 2 = 6, and
  // "warn+x" or "warn+-1" fail the offset and give INFO.
  if (const std::size_t sign = text.find_first_of("+-"); sign != std::string_view::npos) {
    name = text.substr(0, sign);
    const std::optional<int64_t> parsed = parseOffset(text.substr(sign));
    if (!parsed) return kLevelInfo;
    offset = *parsed;
  }
  int64_t base = 0;
  if (equalFoldASCII(name, "debug")) {
    base = kLevelDebug;
  } else if (equalFoldASCII(name, "info")) {
    base = kLevelInfo;
  } else if (equalFoldASCII(name, "warn")) {
    base = kLevelWarn;
  } else if (equalFoldASCII(name, "error")) {
    base = kLevelError;
  } else {
    return kLevelInfo;
  }
  // Absurd offsets saturate rather than wrap, so "error+<huge>" still means
  // "almost nothing" and "debug-<huge>" "everything".
  if (offset > INT_MAX) return INT_MAX;
  if (offset < INT_MIN) return INT_MIN;
  // The offset fits in int here, but the sum may not: "error+2147483647" is 8 plus INT_MAX and
  // clamps to INT_MAX.
  return static_cast<int>(std::clamp<int64_t>(base + offset, INT_MIN, INT_MAX));
}

std::string levelName(int level) {
  // The nearest lower named level is found by comparison, and the difference is taken in 64 bits
  // so INT_MIN minus kLevelDebug cannot overflow; {:+} always writes the sign, so 5 becomes
  // "WARN+1" and -6 "DEBUG-2".
  const auto name = [](const char* base, int64_t diff) {
    return diff == 0 ? std::string(base) : fmt::format("{}{:+}", base, diff);
  };
  const int64_t l = level;
  if (l < kLevelInfo) return name("DEBUG", l - kLevelDebug);
  if (l < kLevelWarn) return name("INFO", l - kLevelInfo);
  if (l < kLevelError) return name("WARN", l - kLevelWarn);
  return name("ERROR", l - kLevelError);
}

void setLogLevel(int level) { gLevel.store(level, std::memory_order_relaxed); }
int logLevel() { return gLevel.load(std::memory_order_relaxed); }
bool logEnabled(int level) { return level >= logLevel(); }

std::string formatLogRecord(const Time& when, int level, std::string_view msg, std::span<const LogAttr> attrs) {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 24);
  // Built by hand so the keys keep their order: time, level, msg, then the attributes as given.
  out += R"({"time":")";
  out += when.rfc3339Local();
  out += R"(","level":")";
  out += levelName(level);
  out += R"(","msg":)";
  appendJSON(out, json::value(msg));
  for (const LogAttr& a : attrs) {
    out.push_back(',');
    appendJSON(out, json::value(std::string_view(a.key)));
    out.push_back(':');
    appendJSON(out, a.value);
  }
  out += "}\n";
  return out;
}

std::string formatLogText(const Time& when, int level, std::string_view msg, std::span<const LogAttr> attrs) {
  // "YYYY-MM-DDTHH:MM:SS..." becomes "YYYY/MM/DD HH:MM:SS".
  std::string out = when.rfc3339Local().substr(0, 19);
  std::replace(out.begin(), out.end(), '-', '/');
  out[10] = ' ';
  out += ' ';
  out += levelName(level);
  out += ' ';
  out += msg;
  for (const LogAttr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    // Non-string values are written as compact JSON, such as 5 or ["a","b"].
    if (a.value.is_string()) {
      const std::string_view s = a.value.get_string();
      out += needsQuoting(s) ? quote(s) : std::string(s);
    } else {
      appendJSON(out, a.value);
    }
  }
  out += '\n';
  return out;
}

void logAt(int level, std::string_view msg, std::span<const LogAttr> attrs) {
  // The threshold is tested before the clock, the lock or any formatting, so a dropped record
  // costs almost nothing.
  if (!logEnabled(level)) return;
  const Time now = Time::now();
  std::shared_ptr<rotatingWriter> writer;
  {
    std::lock_guard<std::mutex> lock(gSinkMu);
    writer = gWriter;
  }
  // The local shared_ptr keeps the writer alive through the write even if useStderrLogging or
  // setupLogging replaces it meanwhile; the write result is discarded.
  if (writer) {
    static_cast<void>(writer->Write(formatLogRecord(now, level, msg, attrs)));
    return;
  }
  writeStderr(formatLogText(now, level, msg, attrs));
}

void logAt(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  logAt(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
}

Result<std::shared_ptr<rotatingWriter>> setupLogging(const std::string& path, std::string_view level,
                                                    int64_t maxSizeMB, int64_t maxFiles) {
  // The file is opened first, so a failure returns before the threshold or destination changes.
  Result<std::shared_ptr<rotatingWriter>> writer = openRotatingWriter(path, maxSizeMB, maxFiles);
  if (!writer) return fail(writer.error());
  setLogLevel(parseLevel(level));
  std::lock_guard<std::mutex> lock(gSinkMu);
  gWriter = *writer;
  return writer;
}

void useStderrLogging() {
  std::lock_guard<std::mutex> lock(gSinkMu);
  gWriter.reset();
}

}  // namespace tq
