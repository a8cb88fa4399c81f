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
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/store.h"
#include "config/validate.h"
#include "net/linux_kernel.h"
#include "util/json.h"

namespace {

namespace json = boost::json;
using namespace tq;

int failWith(const Error& e) {
  std::cout << compactJSON(json::object{{"error", e.message()}}) << '\n';
  return 1;
}

Result<Config> loadValid(const std::string& path) {
  Result<Config> cfg = loadConfigFile(path);
  if (!cfg) return fail(cfg.error());
  if (Status s = validate(*cfg); !s) return fail(wrapf(s.error(), "{}", path));
  return cfg;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return failWith(Error("usage: tq-netdriver apply|sample|down|checks|uplink|ping|backend ..."));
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
      if (Status s = kernel.Apply(*cfg); !s) return failWith(s.error());
      std::cout << compactJSON(json::object{{"ok", true}, {"deviceWrites", kernel.deviceWritesForTest() - before}})
                << std::endl;
    }
  } else if (cmd == "sample" && args.size() == 2) {
    Result<std::vector<PeerSample>> samples = kernel.Sample(args[1]);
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
    if (Status s = kernel.Down(*cfg); !s) return failWith(s.error());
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
  } else {
    return failWith(errorf("unknown or incomplete command: {}", cmd));
  }
  (void)kernel.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
