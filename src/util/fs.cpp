#include "util/fs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/json.h"
#include "util/random.h"

namespace tq {
namespace {

// Closes the descriptor on every path out of a scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  // Closes now; returns errno of a failed close (a write error may only
  // show up here on some file systems), 0 on success.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(fmt::format("write {}", name), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates ".<base>.<digits>" next to path exclusively; retries on the rare
// name collision.
Result<std::string> createTemp(const std::string& path, mode_t mode, int& fd) {
  const std::string prefix = fmt::format("{}/.{}.", dirName(path), baseName(path));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + std::to_string(randomBelow(UINT32_MAX));
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return name;
    if (errno != EEXIST) return fail(sysError(fmt::format("create temporary file for {}", path), errno));
  }
  return fail(errorf("create temporary file for {}: too many name collisions", path));
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError(path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  int rawFd = -1;
  Result<std::string> temp = createTemp(path, mode, rawFd);
  if (!temp) return fail(temp.error());
  FileDescriptor fd(rawFd);

  auto step = [&]() -> Status {
    // open() applied the umask; the file must have exactly `mode`.
    if (::fchmod(fd.get(), mode) != 0) return fail(sysError(fmt::format("chmod {}", *temp), errno));
    if (::geteuid() == 0) {
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0) {
        // Best effort: a failure only means root keeps the file.
        (void)!::fchown(fd.get(), target.st_uid, target.st_gid);
      }
    }
    if (Status s = writeAll(fd.get(), data, *temp); !s) return s;
    if (::fsync(fd.get()) != 0) return fail(sysError(fmt::format("sync {}", *temp), errno));
    if (int err = fd.close(); err != 0) return fail(sysError(fmt::format("close {}", *temp), err));
    if (::rename(temp->c_str(), path.c_str()) != 0) {
      return fail(sysError(fmt::format("rename {} to {}", *temp, path), errno));
    }
    return {};
  };
  if (Status s = step(); !s) {
    fd.close();
    ::unlink(temp->c_str());
    return s;
  }

  // The rename is only durable once the folder itself is on disk. The new
  // content is already in place, so a failure here is not reported.
  FileDescriptor dir(::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

Status writeFileAtomic(const std::string& path, const boost::json::value& value, mode_t mode) {
  return writeFileAtomic(path, std::string_view(indentedJSON(value)), mode);
}

}  // namespace tq
