#include "logging/log_tail.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "util/json.h"
#include "util/strings.h"

namespace tq {
namespace json = boost::json;

namespace {

// Lets every level through, below any number a record can carry in practice.
constexpr int kAllLevels = -100;

// Closes the descriptor on every path out of readLogTail.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The bytes from offset to the end of the file as it is now; a record
// appended meanwhile may be included, possibly cut short.
Result<std::string> readFrom(int fd, int64_t offset, int64_t expected, const std::string& path) {
  std::string data;
  data.reserve(static_cast<std::size_t>(std::max<int64_t>(expected, 0)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(fmt::format("read {}", path), errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

struct RecordFacts {
  int level = kLevelInfo;
  bool audit = false;
};

// The two fields the viewer filters on; nullopt when the line is not a
// JSON object or a field has the wrong type.
std::optional<RecordFacts> readFacts(std::string_view line) {
  Result<json::value> parsed = parseJSON(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& obj = parsed->get_object();
  RecordFacts facts;
  if (const json::value* level = obj.if_contains("level"); level != nullptr && !level->is_null()) {
    if (!level->is_string()) return std::nullopt;
    facts.level = parseLevel(asciiLower(level->get_string()));
  }
  if (const json::value* audit = obj.if_contains("audit"); audit != nullptr && !audit->is_null()) {
    if (!audit->is_bool()) return std::nullopt;
    facts.audit = audit->get_bool();
  }
  return facts;
}

}  // namespace

Result<std::vector<std::string>> readLogTail(const std::string& path, int64_t count, std::string_view level,
                                             bool auditOnly) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(fmt::format("open {}", path), errno));
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError(fmt::format("stat {}", path), errno));
  const int64_t start = std::max<int64_t>(0, st.st_size - kLogTailWindow);
  Result<std::string> data = readFrom(fd, start, st.st_size - start, path);
  if (!data) return fail(data.error());

  std::vector<std::string_view> pieces = split(*data, '\n');
  // A window that starts inside the file starts inside a line.
  if (start > 0 && !pieces.empty()) pieces.erase(pieces.begin());

  const int threshold = level.empty() || level == "all" ? kAllLevels : parseLevel(level);
  std::vector<std::string> out;
  for (auto it = pieces.rbegin(); it != pieces.rend() && static_cast<int64_t>(out.size()) < count; ++it) {
    const std::string_view line = trimSpace(*it);
    if (line.empty()) continue;
    const std::optional<RecordFacts> facts = readFacts(line);
    if (!facts) continue;
    if (auditOnly && !facts->audit) continue;
    if (facts->level < threshold) continue;
    out.emplace_back(line);
  }
  return out;
}

}  // namespace tq
