// Reading the newest records of the log file for the log viewer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tq {

// How much of the end of the current file the viewer looks at, whatever
// the file's size; rotated files are never read.
inline constexpr int64_t kLogTailWindow = 1 << 20;

// Up to count records from the last kLogTailWindow bytes of the file at
// path, newest first, each as its line without surrounding white space.
// When the window starts inside the file, the cut line at its start is
// dropped. level "" or "all" lets every record through; any other text is
// read with parseLevel and records below it are left out. With auditOnly
// only records whose `audit` is true are kept. Lines that are not JSON
// objects, or whose `level` is not a string or `audit` not a boolean, are
// skipped (a record being appended meanwhile is such a line). Takes no lock:
// the file is opened separately. The list may be empty. Errors: "open
// <path>: <strerror>" and read errors.
Result<std::vector<std::string>> readLogTail(const std::string& path, int64_t count, std::string_view level,
                                             bool auditOnly);

}  // namespace tq
