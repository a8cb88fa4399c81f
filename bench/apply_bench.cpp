// Cost of making a WireGuard device match a configuration of 1,000 peers:
// linuxKernel::Apply against `wg syncconf`, each on a wireguard-go device,
// in three situations: a fresh device, nothing to change, one peer's
// preshared key changed.
//
// Apply does more than the device: it also checks the link and its MTU,
// syncs the addresses, brings the link up and rebuilds the firewall table
// in one nftables transaction. `wg syncconf` is a separate process, so its
// figures include one fork and exec. Wall-clock time is what counts here:
// the work happens in wireguard-go and wg, whose CPU time the benchmark's
// own CPU clock never sees.
//
// Needs root: the process moves into a network namespace of its own at
// start, so every link, address and firewall table it makes stays there.
// wireguard-go's control sockets live in /var/run/wireguard, which all
// namespaces share; every device therefore gets a name unique to this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/ipam.h"
#include "config/validate.h"
#include "net/linux_kernel.h"
#include "support/config_fixtures.h"
#include "util/fs.h"
#include "util/wgkey.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tq::Config;

constexpr int kPeers = 1000;

// Runs a program (looked up in PATH) to completion. Its standard output is
// discarded; so is its standard error when quiet, which wireguard-go needs:
// its background copy would otherwise hold our output open after we exit.
int run(const std::vector<std::string>& args, bool quiet = true) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string socketPath(const std::string& name) { return "/var/run/wireguard/" + name + ".sock"; }

// State of the whole run: the names handed out and the links still alive.
struct Run {
  std::string tag;  // 6 hex digits, different for every run
  unsigned next = 0;
  std::vector<std::string> alive;
  std::string dir;  // temporary folder for wg configuration files
};

Run& theRun() {
  static Run r;
  return r;
}

struct Device {
  std::string name;
  uint16_t port = 0;
};

// A fresh name and listen port. Names are never reused within a run: a
// deleted device's wireguard-go removes its socket when it exits, which
// could come after a new device of the same name made its own.
Device nextDevice() {
  Run& r = theRun();
  const unsigned n = r.next++;
  if (n > 0xffff) std::abort();  // names would exceed IFNAMSIZ
  return Device{fmt::format("tqb{}{:x}", r.tag, n), static_cast<uint16_t>(30000 + n)};
}

// Deletes the link and waits until its wireguard-go has exited (its socket
// is gone), so processes do not pile up and ports are free again.
void deleteDevice(const std::string& name) {
  run({"ip", "link", "del", name});
  auto& alive = theRun().alive;
  std::erase(alive, name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::access(socketPath(name).c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// An empty wireguard-go device, up, made without the code under test, the
// way an administrator using wg would make one.
std::optional<Device> newDevice() {
  Device d = nextDevice();
  theRun().alive.push_back(d.name);
  if (run({"wireguard-go", d.name}) != 0 || run({"ip", "link", "set", d.name, "up"}) != 0) {
    deleteDevice(d.name);
    return std::nullopt;
  }
  return d;
}

// The two configurations the benchmarks switch between; they differ only
// in the first peer's preshared key.
struct Configs {
  Config a;
  Config b;
  std::string error;  // set when the configuration does not validate
};

const Configs& configs() {
  static const Configs c = [] {
    Configs out;
    Config cfg = tq::testing::richConfig(0);
    cfg.server.privateKey = tq::generatePrivateKey().base64();
    cfg.server.ipv4 = "10.20.0.0/16";
    for (int i = 0; i < kPeers; ++i) {
      tq::Peer p;
      p.id = tq::testing::fakeID(1000 + static_cast<uint32_t>(i));
      p.name = fmt::format("peer-{}", i);
      p.enabled = true;
      auto pub = tq::publicKey(tq::generatePrivateKey());
      if (!pub) std::abort();
      p.publicKey = pub->base64();
      p.presharedKey = tq::generatePresharedKey().base64();
      const int host = i + 2;
      p.ipv4 = fmt::format("10.20.{}.{}", host / 256, host % 256);
      p.created = tq::Time::fromUnix(1765000000 + i);
      cfg.peers.push_back(std::move(p));
    }
    if (tq::Status s = tq::validate(cfg); !s) out.error = s.error().message();
    out.a = cfg;
    cfg.peers[0].presharedKey = tq::generatePresharedKey().base64();
    out.b = std::move(cfg);
    return out;
  }();
  return c;
}

Config onDevice(const Config& base, const Device& d) {
  Config c = base;
  c.server.interface = d.name;
  c.server.listenPort = d.port;
  return c;
}

// The device part of the configuration in wg's format, built from the same
// address rules Apply uses, so both sides put the same state on the device.
std::string wgConfigText(const Config& cfg) {
  std::string out = fmt::format("[Interface]\nPrivateKey = {}\nListenPort = {}\n", cfg.server.privateKey,
                                cfg.server.listenPort);
  for (const tq::Peer& p : cfg.peers) {
    if (!p.enabled || p.publicKey.empty()) continue;
    out += fmt::format("\n[Peer]\nPublicKey = {}\n", p.publicKey);
    if (!p.presharedKey.empty()) out += fmt::format("PresharedKey = {}\n", p.presharedKey);
    std::string ips;
    for (const tq::IPPrefix& net : tq::peerAddresses(cfg, p)) ips += (ips.empty() ? "" : ", ") + net.str();
    out += fmt::format("AllowedIPs = {}\n", ips);
  }
  return out;
}

std::optional<std::string> writeWgConfig(const Config& cfg, const std::string& file) {
  const std::string path = theRun().dir + "/" + file;
  if (!tq::writeFileAtomic(path, std::string_view(wgConfigText(cfg)), 0600)) return std::nullopt;
  return path;
}

bool syncconf(const std::string& iface, const std::string& path) {
  return run({"wg", "syncconf", iface, path}, /*quiet=*/false) == 0;
}

std::unique_ptr<tq::linuxKernel> openKernel() {
  auto wg = tq::WgClient::open();
  if (!wg) return nullptr;
  return std::make_unique<tq::linuxKernel>(std::move(*wg));
}

// What the device holds, in an order-free form for comparing two devices.
std::optional<std::map<std::string, std::string>> deviceState(const std::string& iface) {
  auto wg = tq::WgClient::open();
  if (!wg) return std::nullopt;
  auto dev = (*wg)->device(iface);
  if (!dev) return std::nullopt;
  std::map<std::string, std::string> out;
  out["private key"] = dev->privateKey.base64();
  out["port"] = std::to_string(dev->listenPort);
  for (const tq::WgPeer& p : dev->peers) {
    std::vector<std::string> ips;
    for (const tq::IPPrefix& n : p.allowedIPs) ips.push_back(n.masked().str());
    std::sort(ips.begin(), ips.end());
    out[p.publicKey.base64()] = fmt::format("{} {}", p.presharedKey.base64(), fmt::join(ips, ","));
  }
  return out;
}

// Skips the benchmark unless the device holds exactly cfg's peers.
bool expectPeers(benchmark::State& state, const Config& cfg) {
  auto held = deviceState(cfg.server.interface);
  if (!held || held->size() != static_cast<std::size_t>(kPeers) + 2) {
    state.SkipWithError(fmt::format("{} does not hold the {} peers", cfg.server.interface, kPeers).c_str());
    return false;
  }
  const std::string first = cfg.peers[0].publicKey;
  if (!held->contains(first) || !(*held)[first].starts_with(cfg.peers[0].presharedKey + " ")) {
    state.SkipWithError("the first peer's preshared key on the device is not the one last applied");
    return false;
  }
  return true;
}

void setCounters(benchmark::State& state, uint64_t writes) {
  state.counters["peers"] = kPeers;
  state.counters["device_writes/iter"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kAvgIterations);
}

// Bails out of a benchmark before any timing when the set-up is unusable.
#define TQ_REQUIRE(cond, ...)                                      \
  do {                                                             \
    if (!(cond)) {                                                 \
      state.SkipWithError(fmt::format(__VA_ARGS__).c_str());       \
      return;                                                      \
    }                                                              \
  } while (false)

// Apply to a device just made (empty: no key, no peers, no address).
void BM_ApplyFresh(benchmark::State& state) {
  auto kernel = openKernel();
  TQ_REQUIRE(kernel, "open the WireGuard client");
  const uint64_t before = kernel->deviceWritesForTest();
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto dev = newDevice();
    if (!dev) {
      state.SkipWithError("wireguard-go could not make a device");
      state.ResumeTiming();
      break;
    }
    const Config cfg = onDevice(configs().a, *dev);
    state.ResumeTiming();

    const tq::Status s = kernel->Apply(cfg);

    state.PauseTiming();
    if (!s) state.SkipWithError(s.error().message().c_str());
    const bool ok = s && (checked || expectPeers(state, cfg));
    checked = true;
    deleteDevice(dev->name);
    state.ResumeTiming();
    if (!ok) break;
  }
  setCounters(state, kernel->deviceWritesForTest() - before);
}

// Apply when the link is missing: it starts wireguard-go itself.
void BM_ApplyNewLink(benchmark::State& state) {
  auto kernel = openKernel();
  TQ_REQUIRE(kernel, "open the WireGuard client");
  const uint64_t before = kernel->deviceWritesForTest();
  for (auto _ : state) {
    state.PauseTiming();
    const Device dev = nextDevice();
    theRun().alive.push_back(dev.name);
    const Config cfg = onDevice(configs().a, dev);
    state.ResumeTiming();

    const tq::Status s = kernel->Apply(cfg);

    state.PauseTiming();
    if (!s) state.SkipWithError(s.error().message().c_str());
    deleteDevice(dev.name);
    state.ResumeTiming();
    if (!s) break;
  }
  setCounters(state, kernel->deviceWritesForTest() - before);
}

// Apply with nothing to change: it must read the device and write nothing.
void BM_ApplyUnchanged(benchmark::State& state) {
  auto kernel = openKernel();
  TQ_REQUIRE(kernel, "open the WireGuard client");
  auto dev = newDevice();
  TQ_REQUIRE(dev, "wireguard-go could not make a device");
  const Config cfg = onDevice(configs().a, *dev);
  if (const tq::Status s = kernel->Apply(cfg); !s) {
    deleteDevice(dev->name);
    TQ_REQUIRE(false, "first Apply: {}", s.error().message());
  }
  const uint64_t before = kernel->deviceWritesForTest();
  for (auto _ : state) {
    if (const tq::Status s = kernel->Apply(cfg); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  const uint64_t writes = kernel->deviceWritesForTest() - before;
  if (writes != 0) state.SkipWithError(fmt::format("Apply wrote to the device {} times with nothing to change", writes).c_str());
  setCounters(state, writes);
  deleteDevice(dev->name);
}

// Apply with one peer's preshared key changed, switching between two values
// so that every iteration has exactly that one change.
void BM_ApplyOneChange(benchmark::State& state) {
  auto kernel = openKernel();
  TQ_REQUIRE(kernel, "open the WireGuard client");
  auto dev = newDevice();
  TQ_REQUIRE(dev, "wireguard-go could not make a device");
  const Config cfgs[2] = {onDevice(configs().b, *dev), onDevice(configs().a, *dev)};
  if (const tq::Status s = kernel->Apply(cfgs[1]); !s) {
    deleteDevice(dev->name);
    TQ_REQUIRE(false, "first Apply: {}", s.error().message());
  }
  const uint64_t before = kernel->deviceWritesForTest();
  std::size_t n = 0;
  for (auto _ : state) {
    if (const tq::Status s = kernel->Apply(cfgs[n++ % 2]); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  const uint64_t writes = kernel->deviceWritesForTest() - before;
  if (writes != n) {
    state.SkipWithError(fmt::format("{} Applies with one change wrote {} times", n, writes).c_str());
  } else if (n > 0) {
    expectPeers(state, cfgs[(n - 1) % 2]);
  }
  setCounters(state, writes);
  deleteDevice(dev->name);
}

// `wg syncconf` to a device just made.
void BM_SyncconfFresh(benchmark::State& state) {
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto dev = newDevice();
    const std::optional<Config> cfg = dev ? std::optional(onDevice(configs().a, *dev)) : std::nullopt;
    const auto path = cfg ? writeWgConfig(*cfg, "fresh.conf") : std::nullopt;
    if (!path) {
      state.SkipWithError(dev ? "write the wg configuration file" : "wireguard-go could not make a device");
      if (dev) deleteDevice(dev->name);
      state.ResumeTiming();
      break;
    }
    state.ResumeTiming();

    const bool ok = syncconf(dev->name, *path);

    state.PauseTiming();
    if (!ok) state.SkipWithError("wg syncconf failed");
    const bool good = ok && (checked || expectPeers(state, *cfg));
    checked = true;
    deleteDevice(dev->name);
    state.ResumeTiming();
    if (!good) break;
  }
  state.counters["peers"] = kPeers;
}

// `wg syncconf` with the device already matching the file.
void BM_SyncconfUnchanged(benchmark::State& state) {
  auto dev = newDevice();
  TQ_REQUIRE(dev, "wireguard-go could not make a device");
  const Config cfg = onDevice(configs().a, *dev);
  const auto path = writeWgConfig(cfg, "unchanged.conf");
  if (!path || !syncconf(dev->name, *path)) {
    deleteDevice(dev->name);
    TQ_REQUIRE(false, "first wg syncconf failed");
  }
  for (auto _ : state) {
    if (!syncconf(dev->name, *path)) {
      state.SkipWithError("wg syncconf failed");
      break;
    }
  }
  state.counters["peers"] = kPeers;
  deleteDevice(dev->name);
}

// `wg syncconf` switching between two files that differ in one peer's
// preshared key.
void BM_SyncconfOneChange(benchmark::State& state) {
  auto dev = newDevice();
  TQ_REQUIRE(dev, "wireguard-go could not make a device");
  const Config cfgs[2] = {onDevice(configs().b, *dev), onDevice(configs().a, *dev)};
  const auto pathB = writeWgConfig(cfgs[0], "b.conf");
  const auto pathA = writeWgConfig(cfgs[1], "a.conf");
  if (!pathA || !pathB || !syncconf(dev->name, *pathA)) {
    deleteDevice(dev->name);
    TQ_REQUIRE(false, "first wg syncconf failed");
  }
  const std::string* paths[2] = {&*pathB, &*pathA};
  std::size_t n = 0;
  for (auto _ : state) {
    if (!syncconf(dev->name, *paths[n++ % 2])) {
      state.SkipWithError("wg syncconf failed");
      break;
    }
  }
  if (n > 0) expectPeers(state, cfgs[(n - 1) % 2]);
  state.counters["peers"] = kPeers;
  deleteDevice(dev->name);
}

#define TQ_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()
TQ_BENCH(BM_ApplyFresh);
TQ_BENCH(BM_ApplyUnchanged);
TQ_BENCH(BM_ApplyOneChange);
TQ_BENCH(BM_ApplyNewLink);
TQ_BENCH(BM_SyncconfFresh);
TQ_BENCH(BM_SyncconfUnchanged);
TQ_BENCH(BM_SyncconfOneChange);

// Both sides must leave the device in the same state, or the comparison
// compares different work. Returns the problem, or nothing.
std::optional<std::string> sameEndState() {
  auto kernel = openKernel();
  if (!kernel) return "open the WireGuard client";
  auto viaApply = newDevice();
  auto viaWg = newDevice();
  std::optional<std::string> problem;
  if (!viaApply || !viaWg) {
    problem = "wireguard-go could not make a device";
  } else {
    // One port for both, so the states compare equal: the first device
    // takes it only after the second, read and deleted, has let it go.
    const Config cfg = onDevice(configs().a, *viaWg);
    const auto path = writeWgConfig(cfg, "check.conf");
    if (!path || !syncconf(viaWg->name, *path)) {
      problem = "wg syncconf failed";
    } else {
      auto wgState = deviceState(viaWg->name);
      deleteDevice(viaWg->name);
      Config applied = cfg;
      applied.server.interface = viaApply->name;
      if (const tq::Status s = kernel->Apply(applied); !s) {
        problem = "Apply: " + s.error().message();
      } else if (auto applyState = deviceState(viaApply->name); !wgState || !applyState || *wgState != *applyState) {
        problem = "Apply and wg syncconf leave different devices";
      } else if (wgState->size() != static_cast<std::size_t>(kPeers) + 2) {
        problem = fmt::format("the device holds {} peers, not {}", wgState->size() - 2, kPeers);
      }
    }
  }
  if (viaApply) deleteDevice(viaApply->name);
  if (viaWg) deleteDevice(viaWg->name);
  return problem;
}

// A child process that, once we are gone for whatever reason (a crash,
// Ctrl-C, SIGKILL), deletes every tun link left in our namespace, so no
// wireguard-go keeps running with its socket in the shared folder. The
// namespace is private to this run, so every tun link in it is ours.
struct Reaper {
  int trigger = -1;  // closing it starts the clean-up
  pid_t pid = -1;
};

Reaper startReaper() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);  // a Ctrl-C hits the whole process group
    ::signal(SIGTERM, SIG_IGN);
    ::dup2(fds[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const char* script =
        "cat >/dev/null; for l in $(ip -o link show type tun | awk -F': ' '{print $2}'); do ip link del \"$l\"; done";
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  return Reaper{fds[1], pid};
}

std::string runTag() {
  std::random_device rd;
  return fmt::format("{:06x}", (rd() ^ static_cast<unsigned>(::getpid())) & 0xffffffu);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "apply_bench: skipped: needs root (own network namespace, wireguard-go devices)\n");
    return 0;
  }
  for (const char* tool : {"wireguard-go", "wg", "ip"}) {
    if (!onPath(tool)) {
      std::fprintf(stderr, "apply_bench: skipped: %s is not installed\n", tool);
      return 0;
    }
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("apply_bench: unshare(CLONE_NEWNET)");
    return 1;
  }
  if (run({"ip", "link", "set", "lo", "up"}) != 0) {
    std::fprintf(stderr, "apply_bench: cannot bring lo up in the new namespace\n");
    return 1;
  }
  const Reaper reaper = startReaper();

  Run& r = theRun();
  r.tag = runTag();
  char dir[] = "/tmp/tq-apply-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("apply_bench: mkdtemp");
    return 1;
  }
  r.dir = dir;

  int rc = 0;
  if (!configs().error.empty()) {
    std::fprintf(stderr, "apply_bench: the benchmark configuration is invalid: %s\n", configs().error.c_str());
    rc = 1;
  } else if (auto problem = sameEndState()) {
    std::fprintf(stderr, "apply_bench: %s\n", problem->c_str());
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();

  for (const std::string& name : std::vector<std::string>(r.alive)) deleteDevice(name);
  std::error_code ec;
  fs::remove_all(r.dir, ec);
  if (reaper.pid > 0) {
    ::close(reaper.trigger);
    ::waitpid(reaper.pid, nullptr, 0);
  }
  return rc;
}
