// tq-netdriver: drives the network engine from system and VM tests.
//
// Runs Kernel operations in the network namespace it is started in and
// prints their results as JSON on standard output; exit status 1 on
// failure with the error text as {"error": "..."}.
//
//   tq-netdriver apply CONFIG [CONFIG...]   one Apply per file, in order:
//                                           {"ok":true,"deviceWrites":N} per line
//   tq-netdriver sample IFACE               [{"publicKey":..,"rx":..,...}]
//   tq-netdriver down CONFIG
//   tq-netdriver checks CONFIG              [{"name":..,"ok":..,"detail":..}]
//   tq-netdriver uplink CONFIG 4|6
//   tq-netdriver ping TIMEOUT_MS ADDR...    {"10.0.0.2": 0.000123, ...} seconds
//   tq-netdriver backend                    {"kernelFamily": true|false}
//   tq-netdriver peers CONFIG N OUT WGCONF  CONFIG with its peers replaced by N
//                                           enabled peers (random keys, consecutive
//                                           addresses after the server's), written
//                                           to OUT, and the same device as a
//                                           `wg setconf` file WGCONF: {"ok":true}
//
// With -t before the command, each Kernel operation also prints
// {"op":..,"ms":..} on standard error: the scale tests in the VM report how
// long the engine itself took, without process start-up and JSON output.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/codec.h"
#include "config/store.h"
#include "config/validate.h"
#include "net/linux_kernel.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/netip.h"
#include "util/random.h"
#include "util/wgkey.h"

namespace {

namespace json = boost::json;
using namespace tq;

int failWith(const Error& e) {
  std::cout << compactJSON(json::object{{"error", e.message()}}) << '\n';
  return 1;
}

bool timed = false;

// Times one operation for -t; the result passes through.
template <typename F>
auto timedOp(const char* op, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  auto result = f();
  if (timed) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::cerr << compactJSON(json::object{{"op", op}, {"ms", ms}}) << std::endl;
  }
  return result;
}

Result<Config> loadValid(const std::string& path) {
  Result<Config> cfg = loadConfigFile(path);
  if (!cfg) return fail(cfg.error());
  if (Status s = validate(*cfg); !s) return fail(wrapf(s.error(), "{}", path));
  return cfg;
}

// Many peers for the scale tests. Any 32 bytes are a usable public key
// (the device only needs it to compute a shared secret), so random bytes
// stand in for real key pairs, which would cost a curve operation each.
Status writePeers(Config cfg, std::size_t n, const std::string& out, const std::string& wgconf) {
  const IPPrefix net = *IPPrefix::parse(cfg.server.ipv4);
  if (net.bits() < 1 || (uint64_t{1} << (32 - net.bits())) < n + 3) {
    return fail(errorf("{} has no room for {} peers", cfg.server.ipv4, n));
  }
  std::string conf = fmt::format("[Interface]\nPrivateKey = {}\nListenPort = {}\n", cfg.server.privateKey,
                                 cfg.server.listenPort);
  cfg.peers.clear();
  cfg.peers.reserve(n);
  const Time created = Time::now();
  for (std::size_t i = 0; i < n; ++i) {
    WgKey key;
    randomBytes(key.bytes.data(), key.bytes.size());
    Peer p;
    p.id = newID();
    p.name = fmt::format("p{}", i);
    p.enabled = true;
    p.publicKey = key.base64();
    p.ipv4 = IPAddr::v4(net.addr().v4Value() + 2 + static_cast<uint32_t>(i)).str();
    p.created = created;
    conf += fmt::format("\n[Peer]\nPublicKey = {}\nAllowedIPs = {}/32\n", p.publicKey, p.ipv4);
    cfg.peers.push_back(std::move(p));
  }
  if (Status s = validate(cfg); !s) return fail(wrapf(s.error(), "generated peers"));
  if (Status s = writeFileAtomic(out, configText(cfg), 0600); !s) return s;
  return writeFileAtomic(wgconf, conf, 0600);
}

int run(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "-t") {
    timed = true;
    args.erase(args.begin());
  }
  if (args.empty()) {
    return failWith(Error("usage: tq-netdriver [-t] apply|sample|down|checks|uplink|ping|backend|peers ..."));
  }
  Result<std::unique_ptr<WgClient>> wg = WgClient::open();
  if (!wg) return failWith(wg.error());
  const bool family = (*wg)->kernelFamilyAvailable();
  linuxKernel kernel(std::move(*wg));
  const std::string& cmd = args[0];

  if (cmd == "backend") {
    std::cout << compactJSON(json::object{{"kernelFamily", family}}) << '\n';
  } else if (cmd == "apply" && args.size() >= 2) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      Result<Config> cfg = loadValid(args[i]);
      if (!cfg) return failWith(cfg.error());
      const uint64_t before = kernel.deviceWritesForTest();
      if (Status s = timedOp("apply", [&] { return kernel.Apply(*cfg); }); !s) return failWith(s.error());
      std::cout << compactJSON(json::object{{"ok", true}, {"deviceWrites", kernel.deviceWritesForTest() - before}})
                << std::endl;
    }
  } else if (cmd == "sample" && args.size() == 2) {
    Result<std::vector<PeerSample>> samples = timedOp("sample", [&] { return kernel.Sample(args[1]); });
    if (!samples) return failWith(samples.error());
    json::array out;
    for (const PeerSample& p : *samples) {
      out.push_back(json::object{{"publicKey", p.PublicKey},
                                 {"rxBytes", p.RxBytes},
                                 {"txBytes", p.TxBytes},
                                 {"lastHandshake", p.LastHandshake.isZero() ? "" : p.LastHandshake.rfc3339()},
                                 {"endpoint", p.Endpoint}});
    }
    std::cout << compactJSON(out) << '\n';
  } else if (cmd == "down" && args.size() == 2) {
    Result<Config> cfg = loadValid(args[1]);
    if (!cfg) return failWith(cfg.error());
    if (Status s = timedOp("down", [&] { return kernel.Down(*cfg); }); !s) return failWith(s.error());
    std::cout << compactJSON(json::object{{"ok", true}}) << '\n';
  } else if (cmd == "checks" && args.size() == 2) {
    Result<Config> cfg = loadValid(args[1]);
    if (!cfg) return failWith(cfg.error());
    json::array out;
    for (const Check& c : kernel.Checks(*cfg)) {
      out.push_back(json::object{{"name", c.Name}, {"ok", c.OK}, {"detail", c.Detail}});
    }
    std::cout << compactJSON(out) << '\n';
  } else if (cmd == "uplink" && args.size() == 3) {
    Result<Config> cfg = loadValid(args[1]);
    if (!cfg) return failWith(cfg.error());
    std::cout << compactJSON(json::object{{"uplink", kernel.Uplink(*cfg, args[2] == "6")}}) << '\n';
  } else if (cmd == "ping" && args.size() >= 2) {
    std::vector<IPAddr> addrs;
    for (std::size_t i = 2; i < args.size(); ++i) {
      auto a = IPAddr::parse(args[i]);
      if (!a) return failWith(errorf("not an address: {}", args[i]));
      addrs.push_back(*a);
    }
    auto rtts = kernel.Ping(addrs, std::chrono::milliseconds(std::stoi(args[1])));
    if (!rtts) return failWith(rtts.error());
    json::object out;
    for (const auto& [addr, rtt] : *rtts) out[addr.str()] = std::chrono::duration<double>(rtt).count();
    std::cout << compactJSON(out) << '\n';
  } else if (cmd == "peers" && args.size() == 5) {
    Result<Config> cfg = loadValid(args[1]);
    if (!cfg) return failWith(cfg.error());
    if (Status s = writePeers(std::move(*cfg), std::stoul(args[2]), args[3], args[4]); !s) return failWith(s.error());
    std::cout << compactJSON(json::object{{"ok", true}}) << '\n';
  } else {
    return failWith(errorf("unknown or incomplete command: {}", cmd));
  }
  (void)kernel.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
