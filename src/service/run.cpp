#include "service/run.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/app.h"
#include "auth/auth.h"
#include "config/store.h"
#include "logging/log.h"
#include "monitor/geo.h"
#include "monitor/stats.h"
#include "net/kernel.h"
#include "net/reconciler.h"
#include "service/redirect.h"
#include "util/product.h"
#include "util/scope_exit.h"
#include "util/stop_signal.h"
#include "web/server.h"
#include "web/tls_certs.h"

namespace tq {

namespace {

constexpr std::chrono::seconds kShutdownGrace{5};
constexpr std::string_view kLogFileName = "TARNQUILL.jsonl";
constexpr std::string_view kStatsFileName = "stats.json";

// ---- Signals -------------------------------------------------------------
//
// The handlers only write the signal's number into a pipe that the run
// loop polls. Nothing is blocked, so programs the service starts (the
// userspace WireGuard daemon) inherit a normal signal mask.

std::atomic<int> gSignalWriteFd{-1};

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const int fd = gSignalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

class signalPipe {
 public:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

  signalPipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    gSignalWriteFd.store(fds_[1]);
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  }
  ~signalPipe() {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    gSignalWriteFd.store(-1);
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  signalPipe(const signalPipe&) = delete;
  signalPipe& operator=(const signalPipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int readFd() const { return fds_[0]; }

  // The next signal received, or 0 when none is pending.
  int next() const {
    unsigned char b = 0;
    return ::read(fds_[0], &b, 1) == 1 ? b : 0;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

// ---- Events of the run loop ------------------------------------------------

// Listener results and the stop signal both wake the run loop through one
// eventfd; the loop then looks at what changed.
class wakeup {
 public:
  wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  wakeup(const wakeup&) = delete;
  wakeup& operator=(const wakeup&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void ring() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    uint64_t v = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

class listenerResults {
 public:
  explicit listenerResults(const wakeup& wake) : wake_(wake) {}
  void put(Status s) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(s));
    }
    wake_.ring();
  }
  std::optional<Status> take() {
    std::lock_guard lock(mu_);
    if (results_.empty()) return std::nullopt;
    Status s = std::move(results_.front());
    results_.pop_front();
    return s;
  }

 private:
  const wakeup& wake_;
  std::mutex mu_;
  std::deque<Status> results_;
};

}  // namespace

Status runService(const std::string& configPath, std::ostream& err) {
  // 1. The configuration's absolute path and folder.
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(configPath, ec);
  if (ec) return fail(sysError(fmt::format("config path {}", configPath), ec.value()));
  const std::string path = abs.lexically_normal().string();
  const std::string dir = abs.lexically_normal().parent_path().string();

  // 2. The store.
  Result<std::unique_ptr<Store>> opened = openStore(path);
  if (!opened) return fail(opened.error());
  Store& store = **opened;
  const Config cfg = store.Get();

  // 3. The log; from here on the service writes to the file only.
  const std::string logPath = (std::filesystem::path(dir) / kLogFileName).string();
  Result<std::shared_ptr<rotatingWriter>> logw =
      setupLogging(logPath, cfg.log.level, cfg.log.maxSizeMB, cfg.log.maxFiles);
  if (!logw) return fail(wrapf(logw.error(), "open log"));
  scopeExit closeLog([w = *logw] {
    useStderrLogging();
    (void)w->Close();
  });

  // 4, 5.
  logInfo("starting", {{"version", kVersion}, {"config", path}});
  if (!passwordSet(cfg)) {
    const std::string exe = fmt::format("{}/{}", kInstallDir, kDisplayName);
    logWarn(fmt::format("no password set; run: sudo {} passwd", exe));
    err << fmt::format("No password set. Run: sudo {} passwd\n", exe) << std::flush;
  }

  // 6. The kernel.
  Result<std::unique_ptr<Kernel>> kernelOpened = newKernel();
  if (!kernelOpened) {
    logError("kernel access failed", {{"err", kernelOpened.error()}});
    return fail(kernelOpened.error());
  }
  Kernel& kernel = **kernelOpened;
  scopeExit closeKernel([&kernel] {
    if (Status s = kernel.Close(); !s) logWarn("kernel close failed", {{"err", s.error()}});
  });

  // 7. The first apply; a failure is logged by the reconciler and start-up
  // goes on (the next period or change tries again).
  Reconciler recon(kernel, store);
  (void)recon.ApplyNow();

  // 8, 9. Statistics and the location databases next to the configuration.
  Result<std::unique_ptr<Stats>> statsOpened =
      Stats::open((std::filesystem::path(dir) / kStatsFileName).string(), store, kernel);
  if (!statsOpened) return fail(wrapf(statsOpened.error(), "open stats"));
  Stats& stats = **statsOpened;
  Geo geo(dir, geoEnabled(cfg));
  scopeExit closeGeo([&geo] { geo.Close(); });
  stats.setGeo(&geo);

  // 10. Web certificates.
  Result<webTLS> tls = setupTLS(tlsSettings(cfg), dir);
  if (!tls) {
    logError("tls setup failed", {{"err", tls.error()}});
    return fail(wrapf(tls.error(), "tls"));
  }

  // 11-14.
  StopSignal stop;
  Auth auth(store);
  App app(AppParts{
      .store = &store,
      .kernel = &kernel,
      .recon = &recon,
      .auth = &auth,
      .stats = &stats,
      .geo = &geo,
      .tls = &*tls,
      .logPath = logPath,
      .logw = *logw,
      .started = Time::now(),
      .shutdown = [&stop] { stop.raise(); },
      .ipEchoURL = AppParts{}.ipEchoURL,
      .ipEchoCAFile = {},
  });

  signalPipe signals;
  wakeup wake;
  if (!signals.ok() || !wake.ok()) return fail(sysError("signal setup", errno));
  std::stop_callback wakeOnStop(stop.token(), [&wake] { wake.ring(); });

  // 15. Workers. The sweeper is not waited for by the shutdown's rules,
  // but it ends as soon as the stop signal is raised.
  std::jthread reconWorker([&] { recon.Run(stop); });
  std::jthread sampler([&] { stats.Run(stop); });
  std::jthread prober([&] { stats.RunPings(stop); });
  std::jthread geoUpdater([&] { geo.Run(stop); });
  std::jthread sweeper([&] {
    while (!stop.waitFor(kSweepInterval)) auth.sweep();
  });
  // Whatever ends start-up from here on must stop them first. The sampler
  // takes a last sample and saves the statistics before it returns.
  auto stopWorkers = [&] {
    stop.raise();
    for (std::jthread* t : {&reconWorker, &sampler, &prober, &geoUpdater, &sweeper}) {
      if (t->joinable()) t->join();
    }
  };

  // 16-19. The main listener.
  const bool tlsOn = cfg.web.tls.mode != "off";
  auto debugLog = [](const std::string& line) { logDebug(line); };
  WebServerOptions mainOpts{
      .listen = cfg.web.listen,
      .handler = app.routes(),
      .tls = tlsOn ? tls->Config : std::nullopt,
      .readHeaderTimeout = std::chrono::seconds(10),
      .readTimeout = std::chrono::seconds(30),
      .writeTimeout = std::chrono::seconds(60),
      .idleTimeout = std::chrono::seconds(120),
      // Up to kMaxSignInsInFlight sign-ins may wait for password hashing
      // at once; with that many workers busy, half the pool still serves
      // everything else, and the seventeenth sign-in reaches Login to be
      // refused instead of queueing behind the others.
      .workers = 2 * kMaxSignInsInFlight,
      .errorLog = debugLog,
  };
  Result<std::unique_ptr<WebServer>> mainServer = WebServer::listen(std::move(mainOpts));
  if (!mainServer) {
    logError("listen failed", {{"addr", cfg.web.listen}, {"err", mainServer.error()}});
    stopWorkers();
    return fail(mainServer.error());  // already "listen on <addr>: <cause>"
  }

  // 20, 21.
  listenerResults results(wake);
  std::jthread mainServing([&] { results.put((*mainServer)->Serve()); });
  logInfo("web interface listening", {{"addr", cfg.web.listen}, {"tls", cfg.web.tls.mode}});

  // 22. The redirect listener: a failure here is logged and the service
  // keeps going on the main listener.
  std::unique_ptr<WebServer> redirectServer;
  std::jthread redirectServing;
  if (tlsOn && !cfg.web.httpListen.empty()) {
    WebServerOptions redirectOpts{
        .listen = cfg.web.httpListen,
        .handler = redirectToHTTPS(cfg.web.listen),
        .tls = std::nullopt,
        .readHeaderTimeout = std::chrono::seconds(10),
        .readTimeout = std::chrono::milliseconds(0),
        .writeTimeout = std::chrono::milliseconds(0),
        .idleTimeout = std::chrono::milliseconds(0),
        .workers = 2,
        .ioThreads = 1,
        .errorLog = debugLog,
    };
    Result<std::unique_ptr<WebServer>> r = WebServer::listen(std::move(redirectOpts));
    if (!r) {
      logError("http listener failed", {{"addr", cfg.web.httpListen}, {"err", r.error()}});
    } else {
      redirectServer = std::move(*r);
      redirectServing = std::jthread([&, addr = cfg.web.httpListen] {
        if (Status s = redirectServer->Serve(); !s) {
          logError("http listener failed", {{"addr", addr}, {"err", s.error()}});
        }
      });
    }
  }

  auto shutdownSequence = [&] {
    stop.raise();
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    (*mainServer)->Shutdown(deadline);
    if (redirectServer) redirectServer->Shutdown(deadline);
    if (mainServing.joinable()) mainServing.join();
    if (redirectServing.joinable()) redirectServing.join();
    stopWorkers();
  };

  // 23. The run loop.
  for (;;) {
    pollfd fds[2] = {{signals.readFd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("poll", errno);
      logError("web server failed", {{"err", e}});
      shutdownSequence();
      return fail(std::move(e));
    }
    if (fds[1].revents != 0) wake.drain();

    while (std::optional<Status> result = results.take()) {
      if (*result) continue;  // the normal end after a shutdown
      logError("web server failed", {{"err", result->error()}});
      shutdownSequence();
      return fail(result->error());
    }
    if (stop.raised()) {
      shutdownSequence();
      logInfo("stopped");
      return {};
    }
    while (const int sig = signals.next()) {
      if (sig == SIGHUP) {
        if (Status s = store.Reload(); !s) {
          logError("reload failed", {{"err", s.error()}});
          continue;
        }
        app.applyRuntime(store.Get());
        recon.Kick();
        logInfo("config reloaded");
        continue;
      }
      logInfo("stopping", {{"signal", signalName(sig)}});
      shutdownSequence();
      logInfo("stopped");
      return {};
    }
  }
}

}  // namespace tq
