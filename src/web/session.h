// Internal to src/web: what the listener and the per-connection sessions
// share, and how a session is started.
//
// Threads: sockets are driven by the I/O threads running `ioc`; each
// session runs on its own strand, so its members need no lock. Handlers run
// on `pool` and hand their response back to the session's strand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "web/asio.h"
#include "web/server.h"
#include "web/tls_context.h"

namespace tq::web {

class Session;

// Member order matters for destruction: the pool is joined first (its jobs
// post into ioc), then ioc is destroyed (its queued handlers may hold the
// last reference to sessions, whose destructors use mu/sessions and the
// TLS context).
struct ServerCore {
  explicit ServerCore(WebServerOptions o);

  const WebServerOptions opts;
  std::unique_ptr<TLSContext> tls;  // null: plain HTTP

  std::mutex mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
  std::uint64_t nextSessionId = 1;                                     // guarded by mu
  bool destroying = false;                                             // guarded by mu
  // Called (without mu held) when the last session is gone; set by the
  // listener, runs on whatever thread dropped the session.
  std::function<void()> onSessionsDrained;

  net::io_context ioc;
  net::thread_pool pool;

  void log(const std::string& line) const;
};

// A connection. Its public calls must run on its strand (executor()),
// except closeNow(), which is for when no I/O thread runs at all.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& core, std::string remote);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  virtual net::any_io_executor executor() = 0;
  // The server is shutting down: close if idle, else finish the current
  // request and close after its response.
  virtual void beginShutdown() = 0;
  virtual void closeNow() = 0;

 protected:
  ServerCore& core_;
  const std::string remote_;  // peer address without port
  std::uint64_t id_ = 0;

 private:
  friend void registerSession(const std::shared_ptr<Session>& s);
};

// Takes an accepted socket (already on its own strand), registers the
// session with the core and starts it.
void startSession(ServerCore& core, tcp::socket socket);

}  // namespace tq::web
