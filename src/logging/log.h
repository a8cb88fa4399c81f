// The process-wide structured log.
//
// Every record is a level, a short message and named attributes in the
// order the caller gives them. Once `setupLogging` has run, each record is
// one line of JSON in the rotating log file:
//
//   {"time":"2026-12-15T06:04:21.52+01:00","level":"INFO","msg":"starting","version":"0.4.0"}
//
// keys `time` (local time with its offset, "Z" when the offset is zero, up
// to nine fraction digits), `level`, `msg`, then the attributes. Strings are
// escaped as JSON requires and no more ("<" and "&" stay readable). Before
// setup, and after `useStderrLogging`, records go to standard error as
// text: "2026/12/15 06:04:21 INFO starting version=0.4.0".
//
// One threshold for the whole process decides which records are written;
// it can change at any moment. Every function here may be called from any
// thread; a record is written with one call, so lines never interleave.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "logging/rotating_writer.h"
#include "util/error.h"
#include "util/time.h"

namespace tq {

// Level numbers: a record is written when its level is at least the
// threshold. Numbers between the named levels are allowed ("warn+1" is 5).
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// DEBUG, INFO, WARN or ERROR in any letter case, optionally followed by a
// signed decimal offset that adds to the number ("warn+1" is 5, "Error-2"
// is 6). Anything else, the empty text included, is INFO: a mistyped level
// in the configuration must not silence the log.
int parseLevel(std::string_view text);

// The name written in records: "INFO", or for numbers between the named
// levels the nearest lower name with the difference ("WARN+1", "DEBUG-2").
// parseLevel(levelName(n)) == n.
std::string levelName(int level);

// The process-wide threshold (INFO until changed).
void setLogLevel(int level);
int logLevel();
bool logEnabled(int level);

// One named attribute of a record. The value becomes JSON: texts as
// strings, integers, booleans and doubles as such (non-finite doubles as
// null), an Error as its message, a Time in the form of the record's time,
// a list of texts as an array.
struct LogAttr {
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(std::string_view(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  LogAttr(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
  LogAttr(std::string k, const Error& err) : key(std::move(k)), value(err.message()) {}
  LogAttr(std::string k, const Time& t) : key(std::move(k)), value(t.rfc3339Local()) {}
  LogAttr(std::string k, const std::vector<std::string>& list);
  // Any other JSON value, written as it is.
  LogAttr(std::string k, boost::json::value v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  boost::json::value value;
};

// Writes a record when level passes the threshold. Write failures of the
// log file are dropped: there is nowhere better to report them.
void logAt(int level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
// The same for attributes assembled at run time (for example a fixed
// leading group followed by an event's own attributes).
void logAt(int level, std::string_view msg, std::span<const LogAttr> attrs);

inline void logDebug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  logAt(kLevelDebug, msg, attrs);
}
inline void logInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  logAt(kLevelInfo, msg, attrs);
}
inline void logWarn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  logAt(kLevelWarn, msg, attrs);
}
inline void logError(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  logAt(kLevelError, msg, attrs);
}

// The JSON line of one record, ending in a newline. Duplicate attribute
// keys are written as given.
std::string formatLogRecord(const Time& when, int level, std::string_view msg, std::span<const LogAttr> attrs);

// The text line written to standard error before setup, ending in a newline.
std::string formatLogText(const Time& when, int level, std::string_view msg, std::span<const LogAttr> attrs);

// Opens the log file at path (see openRotatingWriter), sets the threshold
// to parseLevel(level) and makes the file the destination of every later
// record. The caller keeps the writer to change its limits and to close it
// at shutdown; the log holds a reference of its own until
// useStderrLogging or the next setupLogging. On error nothing changes and
// the open error is returned as is.
Result<std::shared_ptr<rotatingWriter>> setupLogging(const std::string& path, std::string_view level,
                                                    int64_t maxSizeMB, int64_t maxFiles);

// Sends later records to standard error again and drops the log's
// reference to the file writer (the threshold stays). For shutdown before
// closing the writer, and for tests.
void useStderrLogging();

}  // namespace tq
