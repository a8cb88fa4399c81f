// The log file and its size-based rotation.
//
// With P the path of the current file, the files on disk are P (being
// written), P.1 (the most recently rotated) up to P.N (the oldest), N being
// the number of kept files. When a record would take P over the size limit,
// P.n becomes P.(n+1) for n = N-1..1 (P.N is replaced), P.(N+1) is removed,
// P becomes P.1 and a fresh P is started with the record. Rotation renames,
// it never copies.
//
// A record is written with exactly one Write call and never split across
// files; a single record longer than the limit written into an empty file
// makes that one file exceed it.
//
// Every operation may be called from any thread: one mutex serialises
// writes, rotation, limit changes and closing, so records from different
// threads never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tq {

class rotatingWriter {
 public:
  rotatingWriter(const rotatingWriter&) = delete;
  rotatingWriter& operator=(const rotatingWriter&) = delete;
  ~rotatingWriter();

  // Appends one record (normally one line ending in a newline), rotating
  // first when the current file is not empty and the record would take it
  // over the limit. A failed rotation is reported on standard error as
  // "log rotation failed: <error>" and the record is still offered to the
  // current file; the next write that needs rotation tries again. Returns
  // the number of bytes written, or "write <path>: <strerror>" (also when
  // the file is closed or a failed rotation left none open).
  Result<std::size_t> Write(std::string_view record);

  // New limits, taking effect at the next write. Removes the rotated files
  // beyond the new count at once (P.(maxFiles+1) up to P.101, the highest
  // count allowed being 100), ignoring errors.
  void SetLimits(int64_t maxSizeMB, int64_t maxFiles);

  // Closes the current file. Closing when no file is open (twice, or after
  // a failed rotation) is an error with EINVAL.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<rotatingWriter>> openRotatingWriter(const std::string& path, int64_t maxSizeMB,
                                                                    int64_t maxFiles);
  rotatingWriter(std::string path, int64_t maxSizeMB, int64_t maxFiles);

  // Both expect mu_ to be held.
  Status open();
  Status rotate();

  std::string numbered(int64_t n) const;  // "P.n"

  const std::string path_;
  std::mutex mu_;
  int64_t maxBytes_;  // guarded by mu_
  int64_t maxFiles_;  // guarded by mu_
  int fd_ = -1;       // guarded by mu_; -1: no open file
  int64_t size_ = 0;  // guarded by mu_; bytes in the current file
};

// Opens (creating with mode 0600 when missing) path for appending and
// reads its size. Limits: maxSizeMB MiB per file, maxFiles rotated files.
// Errors: "open <path>: <strerror>".
Result<std::shared_ptr<rotatingWriter>> openRotatingWriter(const std::string& path, int64_t maxSizeMB,
                                                           int64_t maxFiles);

}  // namespace tq
