#include "monitor/geo.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <maxminddb.h>
#define ZLIB_CONST
#include <zlib.h>

#include "logging/log.h"
#include "util/netip.h"
#include "util/product.h"
#include "util/random.h"
#include "util/scope_exit.h"

namespace tq {

// One open MaxMind DB; closed when dropped.
struct Geo::Reader {
  MMDB_s db{};
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { MMDB_close(&db); }
};

namespace {

namespace chr = std::chrono;

constexpr const char* kNames[] = {"country", "asn"};
constexpr const char* kLocalNetwork = "Local network";

// A file younger than this is not fetched again. The provider publishes
// monthly, so a month and a day covers a missed publication day.
constexpr auto kMaxAge = chr::hours(32 * 24);
// How often the loop checks the files without being woken.
constexpr auto kCheckEvery = chr::hours(24);
// The whole download, connection to last byte.
constexpr long kFetchTimeoutMs = 5L * 60 * 1000;
// Decompressed bytes written at most; the real files are far below this,
// so anything longer is cut and then fails the database check.
constexpr std::size_t kMaxDatabaseBytes = std::size_t{512} << 20;

std::string dbPath(const std::string& dir, std::string_view name) {
  return fmt::format("{}/geo-{}.mmdb", dir, name);
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file's modification time, or none when it cannot be read.
std::optional<Time> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

// The reader's own text for an open failure, with the system's reason when
// the file could not be read at all.
std::string mmdbOpenError(int status, int err) {
  std::string text = MMDB_strerror(status);
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && err != 0) {
    text += fmt::format(": {}", std::strerror(err));
  }
  return text;
}

// Opens path as a MaxMind DB into db. On failure db is left empty and the
// reader's error text is returned; missing is set when the file does not
// exist.
std::optional<std::string> openDB(const std::string& path, MMDB_s& db, bool& missing) {
  missing = false;
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db);
  const int saved = errno;
  if (status == MMDB_SUCCESS) return std::nullopt;
  // MMDB_open has released whatever it had taken: clear the struct so a
  // later MMDB_close finds nothing to free.
  db = MMDB_s{};
  if (status == MMDB_FILE_OPEN_ERROR && saved == ENOENT) missing = true;
  return mmdbOpenError(status, saved);
}

// ---- Addresses ---------------------------------------------------------

// ::ffff:a.b.c.d as the IPv4 address a.b.c.d.
IPAddr unmap(const IPAddr& addr) {
  const auto& b = addr.bytes16();
  return IPAddr::v4((uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | uint32_t{b[15]});
}

bool inV4(uint32_t v, uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); }

// Addresses that never leave the site: private, loopback, link-local,
// unspecified and the carrier-grade NAT space. addr is already unmapped.
bool isLocal(const IPAddr& addr) {
  if (addr.isLoopback() || addr.isLinkLocalUnicast()) return true;
  if (addr.is4()) {
    const uint32_t v = addr.v4Value();
    return v == 0 || inV4(v, 0x0a000000, 8) || inV4(v, 0xac100000, 12) || inV4(v, 0xc0a80000, 16) ||
           inV4(v, 0x64400000, 10);
  }
  const auto& b = addr.bytes16();
  if ((b[0] & 0xfe) == 0xfc) return true;  // fc00::/7
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;  // ::
}

// The record of addr in db, if the database has one.
std::optional<MMDB_entry_s> find(const MMDB_s& db, const IPAddr& addr) {
  sockaddr_storage ss{};
  const auto& b = addr.bytes16();
  if (addr.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, b.data() + 12, 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
  }
  int mmdbErr = MMDB_SUCCESS;
  const MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&ss), &mmdbErr);
  if (mmdbErr != MMDB_SUCCESS || !res.found_entry) return std::nullopt;
  return res.entry;
}

std::string stringAt(MMDB_entry_s entry, const char* k1, const char* k2, const char* k3 = nullptr) {
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&entry, &data, k1, k2, k3, nullptr) != MMDB_SUCCESS) return {};
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  return std::string(data.utf8_string, data.data_size);
}

// The unsigned number at key; 0 when missing, of another type or too large.
uint32_t numberAt(MMDB_entry_s entry, const char* key) {
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&entry, &data, key, nullptr) != MMDB_SUCCESS || !data.has_data) return 0;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16: return data.uint16;
    case MMDB_DATA_TYPE_UINT32: return data.uint32;
    case MMDB_DATA_TYPE_UINT64: return data.uint64 <= UINT32_MAX ? static_cast<uint32_t>(data.uint64) : 0;
    case MMDB_DATA_TYPE_INT32: return data.int32 > 0 ? static_cast<uint32_t>(data.int32) : 0;
    default: return 0;
  }
}

// ---- Download ----------------------------------------------------------

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "YYYY-MM" of the month containing t in UTC, and of the month before.
std::pair<std::string, std::string> thisAndLastMonth(const Time& t) {
  const int64_t sec = t.unixSeconds();
  const int64_t days = sec / 86400 - (sec % 86400 < 0 ? 1 : 0);
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  const chr::year_month cur{ymd.year(), ymd.month()};
  const chr::year_month prev = cur - chr::months{1};
  auto text = [](chr::year_month ym) {
    return fmt::format("{:04}-{:02}", static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()));
  };
  return {text(cur), text(prev)};
}

// Receives the body as libcurl hands it over: checks the status once,
// inflates the gzip stream and appends the result to a temporary file
// created on the first decompressed byte.
class BodySink {
 public:
  BodySink(CURL* curl, std::string url, std::string folder)
      : curl_(curl), url_(std::move(url)), folder_(std::move(folder)) {
    inflateInit2(&zs_, 16 + MAX_WBITS);  // gzip wrapper only
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() {
    inflateEnd(&zs_);
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    return static_cast<BodySink*>(self)->take(data, size * n) ? size * n : 0;
  }

  // Set when take() refused data: the transfer was stopped on purpose.
  const std::optional<Error>& error() const { return err_; }
  // The copy reached its limit; the rest of the body was dropped.
  bool cut() const { return cut_; }
  // The gzip stream ended properly (every member complete).
  bool complete() const { return complete_; }

  // Creates the temporary file when nothing was written (an empty
  // database, which the check will refuse), then closes it.
  Status finish() {
    if (Status s = ensureFile(); !s) return s;
    if (::fsync(fd_) != 0) return fail(sysError(fmt::format("sync {}", temp_), errno));
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return fail(sysError(fmt::format("close {}", temp_), errno));
    return {};
  }

  const std::string& tempPath() const { return temp_; }
  // The temporary file now belongs to the caller's rename.
  void release() { temp_.clear(); }

 private:
  bool take(const char* data, std::size_t len) {
    if (!statusChecked_) {
      statusChecked_ = true;
      long code = 0;
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
      if (code != 200) return stop(errorf("{}: HTTP {}", url_, code));
    }
    zs_.next_in = reinterpret_cast<const Bytef*>(data);
    zs_.avail_in = static_cast<uInt>(len);
    unsigned char out[65536];
    while (zs_.avail_in > 0) {
      if (complete_) {
        // Another gzip member follows the last one.
        inflateReset(&zs_);
        complete_ = false;
      }
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return stop(errorf("gzip: {}", zs_.msg != nullptr ? zs_.msg : zError(rc)));
      }
      const std::size_t got = sizeof out - zs_.avail_out;
      if (got > 0 && !write(out, got)) return false;
      if (rc == Z_STREAM_END) complete_ = true;
      if (rc == Z_BUF_ERROR && got == 0) break;  // needs more input
    }
    return true;
  }

  bool write(const unsigned char* data, std::size_t len) {
    if (Status s = ensureFile(); !s) return stop(s.error());
    if (len > kMaxDatabaseBytes - written_) {
      len = kMaxDatabaseBytes - written_;
      cut_ = true;
    }
    while (len > 0) {
      const ssize_t n = ::write(fd_, data, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return stop(sysError(fmt::format("write {}", temp_), errno));
      }
      data += n;
      len -= static_cast<std::size_t>(n);
      written_ += static_cast<std::size_t>(n);
    }
    return !cut_;  // past the limit: stop the transfer, without an error
  }

  Status ensureFile() {
    if (fd_ >= 0) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}/.geo-{}", folder_, randomString(9));
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temp_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return fail(sysError(fmt::format("create temporary file in {}", folder_), errno));
    }
    return fail(errorf("create temporary file in {}: too many name collisions", folder_));
  }

  bool stop(Error err) {
    err_ = std::move(err);
    return false;
  }

  CURL* curl_;
  const std::string url_;
  const std::string folder_;
  z_stream zs_{};
  bool statusChecked_ = false;
  bool complete_ = false;
  bool cut_ = false;
  std::size_t written_ = 0;
  int fd_ = -1;
  std::string temp_;
  std::optional<Error> err_;
};

// Aborts a running transfer once the service is stopping.
int onProgress(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

}  // namespace

Geo::Geo(std::string dir, bool enabled, GeoOptions opts)
    : dir_(std::move(dir)), opts_(std::move(opts)), enabled_(enabled) {
  if (enabled) open();
}

Geo::~Geo() = default;

std::optional<GeoInfo> Geo::Lookup(std::string_view endpoint) const {
  std::optional<IPAddr> parsed = IPAddr::parse(endpointHost(endpoint), /*allowZone=*/true);
  if (!parsed) return std::nullopt;
  IPAddr addr = parsed->withoutZone();
  if (addr.is4In6()) addr = unmap(addr);

  if (isLocal(addr)) {
    GeoInfo local;
    local.network = kLocalNetwork;
    return local;
  }
  if (!enabled_.load()) return std::nullopt;

  GeoInfo info;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (country_) {
      if (auto entry = find(country_->db, addr)) {
        info.country = stringAt(*entry, "country", "iso_code");
        info.countryName = stringAt(*entry, "country", "names", "en");
      }
    }
    if (asn_) {
      if (auto entry = find(asn_->db, addr)) {
        info.asn = numberAt(*entry, "autonomous_system_number");
        info.network = stringAt(*entry, "autonomous_system_organization", nullptr);
      }
    }
  }
  if (info == GeoInfo{}) return std::nullopt;
  return info;
}

GeoStatus Geo::Status() const {
  return GeoStatus{.enabled = enabled_.load(), .updated = modTime(dbPath(dir_, "country"))};
}

void Geo::Run(const StopSignal& stop) {
  // Registered before kickMu_ is taken below: a signal raised already runs
  // the callback right here, and it takes kickMu_ itself.
  const std::stop_callback wake(stop.token(), [this] {
    stopping_.store(true);
    { std::lock_guard<std::mutex> lock(kickMu_); }
    kickCv_.notify_all();
  });

  using Clock = chr::steady_clock;
  Clock::time_point nextCheck = Clock::now() + kCheckEvery;
  for (;;) {
    maintain();
    std::unique_lock<std::mutex> lock(kickMu_);
    kickCv_.wait_until(lock, nextCheck, [&] { return stop.raised() || kicked_ || Clock::now() >= nextCheck; });
    if (stop.raised()) return;
    kicked_ = false;
    // Stay on the daily grid; checks that fell due during a long pass
    // count as one.
    const Clock::time_point now = Clock::now();
    while (nextCheck <= now) nextCheck += kCheckEvery;
  }
}

void Geo::setEnabled(bool on) {
  if (enabled_.exchange(on) != on) kick();
}

void Geo::kick() {
  {
    std::lock_guard<std::mutex> lock(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_one();
}

void Geo::Close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  country_.reset();
  asn_.reset();
}

void Geo::maintain() {
  if (!enabled_.load()) {
    std::unique_ptr<Reader> oldCountry, oldAsn;
    {
      std::unique_lock<std::shared_mutex> lock(mu_);
      oldCountry = std::move(country_);
      oldAsn = std::move(asn_);
    }
    oldAsn.reset();
    oldCountry.reset();
    for (const char* name : kNames) ::unlink(dbPath(dir_, name).c_str());
    return;
  }

  bool updated = false;
  const Time now = opts_.clock();
  for (const char* name : kNames) {
    if (stopping_.load()) break;
    const std::optional<Time> mtime = modTime(dbPath(dir_, name));
    if (mtime && now - *mtime < kMaxAge) continue;  // fresh
    if (tq::Status s = download(name); !s) {
      logWarn("geo database download failed", {{"db", name}, {"err", s.error()}});
    } else {
      logInfo("geo database updated", {{"db", name}});
      updated = true;
    }
  }
  if (updated) open();
}

tq::Status Geo::download(std::string_view name) {
  const auto [current, previous] = thisAndLastMonth(opts_.clock());
  const std::string dest = dbPath(dir_, name);
  tq::Status last;
  for (const std::string& month : {current, previous}) {
    last = fetch(fmt::format("{}/free/dbip-{}-lite-{}.mmdb.gz", opts_.downloadBase, name, month), dest);
    if (last) return last;
  }
  return last;
}

tq::Status Geo::fetch(const std::string& url, const std::string& dest) {
  initCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail(errorf("{}: cannot start an HTTP client", url));
  const scopeExit cleanup([curl] { curl_easy_cleanup(curl); });

  BodySink sink(curl, url, dirOf(dest));
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string userAgent = fmt::format("{}/{}", kServiceName, kVersion);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
  // HTTPS only, redirects included; the peer's certificate and name are
  // verified (libcurl's default, stated here so it stays that way).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, opts_.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);  // only the given authorities
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BodySink::onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping_);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(curl);
  if (sink.error()) return fail(*sink.error());
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut())) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(errorf("{}: stopped", url));
    return fail(errorf("{}: {}", url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return fail(errorf("{}: HTTP {}", url, code));  // a status without a body
  if (!sink.cut() && !sink.complete()) return fail(errorf("gzip: unexpected end of data"));

  if (tq::Status s = sink.finish(); !s) return s;
  {
    Reader check;
    bool missing = false;
    if (std::optional<std::string> err = openDB(sink.tempPath(), check.db, missing)) {
      return fail(errorf("downloaded file is not a valid database: {}", *err));
    }
  }
  if (::rename(sink.tempPath().c_str(), dest.c_str()) != 0) {
    return fail(sysError(fmt::format("rename {} to {}", sink.tempPath(), dest), errno));
  }
  sink.release();
  return {};
}

void Geo::open() {
  std::unique_ptr<Reader> fresh[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string path = dbPath(dir_, kNames[i]);
    auto reader = std::make_unique<Reader>();
    bool missing = false;
    if (std::optional<std::string> err = openDB(path, reader->db, missing)) {
      if (!missing) logWarn("geo database unreadable", {{"file", path}, {"err", *err}});
      continue;
    }
    fresh[i] = std::move(reader);
  }
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    std::swap(country_, fresh[0]);
    std::swap(asn_, fresh[1]);
  }
  // fresh now holds the old readers; they close here, outside the lock.
}

}  // namespace tq
