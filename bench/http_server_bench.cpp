// Requests per second of the web server on loopback: a trivial JSON
// handler, plain HTTP, keep-alive, each benchmark thread one client
// connection. The figure covers parsing, the hop to the worker pool and
// back, and writing; the client's own work shares the same CPUs, so this
// is a floor, not a ceiling.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>

#include "support/http_test_client.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

tq::WebServer* sharedServer() {
  static std::unique_ptr<tq::WebServer> server;
  static std::future<tq::Status> serving;
  if (!server) {
    tq::WebServerOptions o;
    o.listen = "127.0.0.1:0";
    o.workers = 4;
    o.ioThreads = 2;
    o.handler = [](tq::http::Request&, tq::http::Response& resp) {
      resp.headers.set("Content-Type", "application/json; charset=utf-8");
      resp.headers.set("Cache-Control", "no-store");
      resp.body = "{\"ok\":true}\n";
    };
    auto s = tq::WebServer::listen(std::move(o));
    if (!s) std::abort();
    server = std::move(*s);
    serving = std::async(std::launch::async, [] { return server->Serve(); });
  }
  return server.get();
}

void BM_KeepAliveJSON(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] { sharedServer(); });
  tq::testing::TestConn conn(sharedServer()->port());
  const std::string req = tq::testing::getRequest("/api/v1/status");
  for (auto _ : state) {
    if (!conn.send(req)) {
      state.SkipWithError("send failed");
      break;
    }
    auto r = conn.read(false, 5s);
    if (!r || r->status != 200) {
      state.SkipWithError("bad response");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveJSON)->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);

}  // namespace
