#include "logging/rotating_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tq {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Rotated files are numbered up to the largest count the configuration
// allows (100) plus the one a rotation may leave behind.
constexpr int64_t kHighestNumber = 101;

}  // namespace

rotatingWriter::rotatingWriter(std::string path, int64_t maxSizeMB, int64_t maxFiles)
    : path_(std::move(path)), maxBytes_(maxSizeMB * kMiB), maxFiles_(maxFiles) {}

rotatingWriter::~rotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string rotatingWriter::numbered(int64_t n) const { return fmt::format("{}.{}", path_, n); }

Status rotatingWriter::open() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError(fmt::format("open {}", path_), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysError(fmt::format("stat {}", path_), err));
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status rotatingWriter::rotate() {
  if (fd_ >= 0) {
    // A close error cannot be acted on; the data went to the kernel already.
    ::close(fd_);
    fd_ = -1;
  }
  // Missing files are expected here (fewer rotations so far than kept
  // files), so errors are ignored; the rename onto P.N replaces the oldest.
  for (int64_t n = maxFiles_ - 1; n >= 1; --n) {
    ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  }
  ::unlink(numbered(maxFiles_ + 1).c_str());
  const std::string first = numbered(1);
  if (::rename(path_.c_str(), first.c_str()) != 0) {
    return fail(sysError(fmt::format("rename {} {}", path_, first), errno));
  }
  return open();
}

Result<std::size_t> rotatingWriter::Write(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (size_ > 0 && size_ + static_cast<int64_t>(record.size()) > maxBytes_) {
    if (Status rotated = rotate(); !rotated) {
      // The log cannot report its own failure; standard error ends up in
      // the service manager's journal. One fwrite keeps the line whole.
      const std::string line = fmt::format("log rotation failed: {}\n", rotated.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  if (fd_ < 0) return fail(sysError(fmt::format("write {}", path_), EBADF));
  std::size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      size_ += static_cast<int64_t>(done);
      return fail(sysError(fmt::format("write {}", path_), err));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

void rotatingWriter::SetLimits(int64_t maxSizeMB, int64_t maxFiles) {
  std::lock_guard<std::mutex> lock(mu_);
  maxBytes_ = maxSizeMB * kMiB;
  for (int64_t n = std::max<int64_t>(maxFiles + 1, 1); n <= kHighestNumber; ++n) {
    ::unlink(numbered(n).c_str());
  }
  maxFiles_ = maxFiles;
}

Status rotatingWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return fail(sysError(fmt::format("close {}", path_), EINVAL));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(sysError(fmt::format("close {}", path_), errno));
  return {};
}

Result<std::shared_ptr<rotatingWriter>> openRotatingWriter(const std::string& path, int64_t maxSizeMB,
                                                           int64_t maxFiles) {
  std::shared_ptr<rotatingWriter> w(new rotatingWriter(path, maxSizeMB, maxFiles));
  {
    std::lock_guard<std::mutex> lock(w->mu_);
    if (Status opened = w->open(); !opened) return fail(opened.error());
  }
  return w;
}

}  // namespace tq
