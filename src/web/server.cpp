#include "web/server.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "web/asio.h"
#include "web/listen_addr.h"
#include "web/session.h"
#include "web/tls_context.h"

namespace tq {

namespace net = web::net;
using web::tcp;

namespace {

// Accept failures that say "not now" rather than "never": the process is
// out of descriptors or memory, or a client gave up while queued.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPERM;
}

constexpr std::chrono::milliseconds kAcceptRetry{100};
// After a fatal accept error the server ends like a shutdown, with this
// much grace for the requests already running.
constexpr std::chrono::seconds kFailureGrace{5};

}  // namespace

// Threads: the fields below the core are touched only on `strand`, except
// port_ (constant after listen) and served_ (Serve's caller).
struct WebServer::Impl {
  explicit Impl(WebServerOptions opts) : core(std::move(opts)) {}

  ~Impl() {
    {
      std::lock_guard lock(core.mu);
      core.destroying = true;
    }
    // Handlers still running after a shutdown deadline cannot be
    // interrupted; their jobs post into the io_context, so they must end
    // before it is destroyed.
    core.pool.join();
  }

  web::ServerCore core;
  net::strand<net::io_context::executor_type> strand{net::make_strand(core.ioc)};
  tcp::acceptor acceptor{strand};
  net::steady_timer deadlineTimer{strand};
  net::steady_timer retryTimer{strand};
  uint16_t port = 0;
  bool served = false;

  bool stopping = false;
  bool finished = false;
  std::chrono::steady_clock::time_point deadline;
  std::optional<Error> serveError;

  Status bind(const std::string& host, uint16_t wantPort);
  void doAccept();
  void onAccept(boost::system::error_code ec, tcp::socket socket);
  void beginShutdown(std::chrono::steady_clock::time_point until);
  void armDeadline();
  void checkDrained();
  void finish();
};

Status WebServer::Impl::bind(const std::string& host, uint16_t wantPort) {
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // All addresses: one dual-stack IPv6 socket when the host has IPv6,
    // else plain IPv4.
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(net::ip::v6_only(false), ec);
      ep = tcp::endpoint(net::ip::address_v6::any(), wantPort);
    } else {
      acceptor.open(tcp::v4(), ec);
      if (ec) return fail(sysError("socket", ec.value()));
      ep = tcp::endpoint(net::ip::address_v4::any(), wantPort);
    }
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(core.ioc);
      auto results = resolver.resolve(host, std::to_string(wantPort), ec);
      if (ec || results.empty()) return fail(errorf("resolve {}: {}", host, ec ? ec.message() : "no address"));
      ep = *results.begin();
    } else {
      ep = tcp::endpoint(addr, wantPort);
    }
    acceptor.open(ep.protocol(), ec);
    if (ec) return fail(sysError("socket", ec.value()));
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail(sysError("setsockopt", ec.value()));
  acceptor.bind(ep, ec);
  if (ec) return fail(sysError("bind", ec.value()));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(sysError("listen", ec.value()));
  port = acceptor.local_endpoint().port();
  return {};
}

void WebServer::Impl::doAccept() {
  acceptor.async_accept(net::make_strand(core.ioc), [this](boost::system::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void WebServer::Impl::onAccept(boost::system::error_code ec, tcp::socket socket) {
  if (stopping) return;  // the socket, if any, closes as it goes out of scope
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    if (temporaryAcceptError(ec)) {
      core.log(fmt::format("accept: {}; retrying", ec.message()));
      retryTimer.expires_after(kAcceptRetry);
      retryTimer.async_wait([this](boost::system::error_code e) {
        if (!e && !stopping) doAccept();
      });
      return;
    }
    serveError = sysError("accept", ec.value());
    beginShutdown(std::chrono::steady_clock::now() + kFailureGrace);
    return;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  web::startSession(core, std::move(socket));
  doAccept();
}

void WebServer::Impl::beginShutdown(std::chrono::steady_clock::time_point until) {
  if (stopping) {
    if (until < deadline) {
      deadline = until;
      armDeadline();
    }
    return;
  }
  stopping = true;
  deadline = until;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
  armDeadline();
  std::vector<std::shared_ptr<web::Session>> live;
  {
    std::lock_guard lock(core.mu);
    for (auto& [id, weak] : core.sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    auto ex = s->executor();
    net::post(ex, [s = std::move(s)] { s->beginShutdown(); });
  }
  checkDrained();
}

void WebServer::Impl::armDeadline() {
  deadlineTimer.expires_at(deadline);
  deadlineTimer.async_wait([this](boost::system::error_code ec) {
    if (!ec) finish();
  });
}

void WebServer::Impl::checkDrained() {
  if (!stopping) return;
  bool empty;
  {
    std::lock_guard lock(core.mu);
    empty = core.sessions.empty();
  }
  if (empty) finish();
}

void WebServer::Impl::finish() {
  if (finished) return;
  finished = true;
  core.ioc.stop();
}

Result<std::unique_ptr<WebServer>> WebServer::listen(WebServerOptions options) {
  std::string addr = options.listen;
  auto parsed = http::parseListenAddress(addr);
  if (!parsed) return fail(wrapf(parsed.error(), "listen on {}", addr));
  if (!options.handler) return fail(errorf("listen on {}: no handler", addr));
  auto impl = std::make_unique<Impl>(std::move(options));
  if (impl->core.opts.tls) {
    auto tls = web::makeTLSContext(*impl->core.opts.tls, impl->core.opts.errorLog);
    if (!tls) return fail(wrapf(tls.error(), "listen on {}", addr));
    impl->core.tls = std::move(*tls);
  }
  if (auto st = impl->bind(parsed->host, parsed->port); !st) return fail(wrapf(st.error(), "listen on {}", addr));
  Impl* raw = impl.get();
  impl->core.onSessionsDrained = [raw] { net::post(raw->strand, [raw] { raw->checkDrained(); }); };
  return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebServer::~WebServer() = default;

uint16_t WebServer::port() const { return impl_->port; }

namespace {

void runLoop(web::ServerCore& core) {
  for (;;) {
    try {
      core.ioc.run();
      return;
    } catch (const std::exception& e) {
      // Only allocation failures and similar escape Beast's handlers; the
      // connection that hit it is lost, the server keeps going.
      core.log(fmt::format("io thread: {}", e.what()));
    }
  }
}

}  // namespace

Status WebServer::Serve() {
  Impl& d = *impl_;
  if (d.served) return fail(errorf("serve: already served"));
  d.served = true;
  auto work = net::make_work_guard(d.core.ioc);
  net::post(d.strand, [&d] {
    if (!d.stopping) d.doAccept();
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < d.core.opts.ioThreads; ++i) threads.emplace_back([&d] { runLoop(d.core); });
  runLoop(d.core);
  for (auto& t : threads) t.join();
  // No I/O thread runs now, so sessions can be touched from here: close
  // whatever outlived the deadline (a handler may still hold its session).
  std::vector<std::shared_ptr<web::Session>> live;
  {
    std::lock_guard lock(d.core.mu);
    for (auto& [id, weak] : d.core.sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->closeNow();
  if (d.serveError) return fail(*d.serveError);
  return {};
}

void WebServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl* d = impl_.get();
  net::post(d->strand, [d, deadline] { d->beginShutdown(deadline); });
}

}  // namespace tq
