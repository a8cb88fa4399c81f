// The server over real loopback sockets. Timeouts are shortened through
// WebServerOptions; every wait has a wide margin, since the machine is shared.
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/http_test_client.h"
#include "web/file_response.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using testing::TestConn;
using testing::getRequest;

// A gate a handler waits on until the test opens it.
class Gate {
 public:
  // Opening is one-way: once it is open, waiters are woken and every later wait returns at once.
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    // The predicate guards against spurious wakeups and covers open() having been called before
    // wait().
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  // Options with test-sized limits; tests change what they need.
  static WebServerOptions options(http::Handler h) {
    // Port 0 lets the operating system choose a free port, which port() reads back. The timeouts
    // are long so that only the tests that shorten one see it fire.
    WebServerOptions o;
    o.listen = "127.0.0.1:0";
    o.handler = std::move(h);
    o.readHeaderTimeout = 5s;
    o.readTimeout = 10s;
    o.writeTimeout = 10s;
    o.idleTimeout = 10s;
    o.workers = 4;
    o.ioThreads = 1;  // one socket thread: proves slow clients hold none
    return o;
  }

  void start(WebServerOptions o) {
    // Collects server log lines under logMu_, since they may be written from server threads while
    // the test thread reads them.
    o.errorLog = [this](const std::string& line) {
      std::lock_guard l(logMu_);
      log_.push_back(line);
    };
    auto s = WebServer::listen(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Serve blocks until shutdown, so it runs on its own thread. Its Status becomes available
    // through serveResult_.
    serveResult_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  // Tests that already shut the server down reset server_, which skips this step. Otherwise the
  // server gets a 2 s deadline and Serve must return within 20 s.
  void TearDown() override {
    if (server_) {
      server_->Shutdown(std::chrono::steady_clock::now() + 2s);
      ASSERT_EQ(serveResult_.wait_for(20s), std::future_status::ready);
    }
  }

  uint16_t port() const { return server_->port(); }

  std::unique_ptr<WebServer> server_;
  std::future<Status> serveResult_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// Reflects request details into headers. Paths ending in "/created" return 201. An empty request
// body is answered with "hello\n" (6 bytes), which the HEAD check relies on.
http::Handler echo() {
  return [](http::Request& req, http::Response& resp) {
    resp.headers.set("Content-Type", "text/plain");
    resp.headers.add("X-Method", req.method);
    resp.headers.add("X-Path", req.path);
    resp.headers.add("X-Q", req.queryValue("q"));
    resp.headers.add("X-Remote", req.remoteAddr);
    resp.headers.add("X-TLS", req.tls ? "yes" : "no");
    resp.headers.add("X-Truncated", req.bodyTruncated ? "yes" : "no");
    resp.headers.add("X-Thread", std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
    resp.status = req.path.ends_with("/created") ? 201 : 200;
    resp.body = req.body.empty() ? "hello\n" : req.body;
  };
}

TEST_F(ServerTest, RoundTripHeadAndKeepAlive) {
  start(options(echo()));
  TestConn c(port());
  ASSERT_TRUE(c.ok());
  // The request uses a path with "..", a query with "+" and "%21", and a 4-byte body on one
  // keep-alive connection.
  ASSERT_TRUE(c.send("POST /created/../created?q=a+b%21 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nping"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "ping");
  EXPECT_EQ(r->header("x-method"), "POST");
  // The path is not normalised, so the "/../" part reaches the handler unchanged.
  EXPECT_EQ(r->header("x-path"), "/created/../created");
  // In the query, "+" decodes to a space and "%21" to "!", giving "a b!".
  EXPECT_EQ(r->header("x-q"), "a b!");
  EXPECT_EQ(r->header("x-remote"), "127.0.0.1");
  EXPECT_EQ(r->header("x-tls"), "no");

  // Same connection: HEAD carries the GET length but no body, so the next
  // response on the connection must still parse.
  ASSERT_TRUE(c.send(getRequest("/x", "HEAD")));
  r = c.read(/*headOnly=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // HEAD reports the length of the GET body "hello\n", which is 6, but sends no body.
  EXPECT_EQ(r->header("content-length"), "6");
  ASSERT_TRUE(c.send(getRequest("/%7Euser")));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello\n");
  // The path is percent-decoded: "%7E" becomes "~".
  EXPECT_EQ(r->header("x-path"), "/~user");

  // Asked to close: answered, then closed.
  ASSERT_TRUE(c.send(getRequest("/bye", "GET", "Connection: close\r\n")));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer(5s));
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  start(options(echo()));
  TestConn c(port());
  // All three requests go out in a single send, so the server must split them and answer in
  // arrival order.
  ASSERT_TRUE(c.send(getRequest("/one") + getRequest("/two") + getRequest("/three")));
  for (const char* p : {"/one", "/two", "/three"}) {
    auto r = c.read();
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->header("x-path"), p);
  }
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorAndAClose) {
  start(options(echo()));
  // Cases cover a bad request line, a bad percent escape, a 20000-byte header that exceeds the
  // header limit (431), and an unparseable Content-Length. Each is answered and then the
  // connection is closed.
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: zz\r\n\r\n", 400},
  };
  for (auto& [req, status] : cases) {
    SCOPED_TRACE(req.substr(0, 30));
    TestConn c(port());
    ASSERT_TRUE(c.send(req));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_TRUE(c.closedByPeer(5s));
  }
}

TEST_F(ServerTest, BodiesAreCappedNotRefused) {
  std::mutex mu;
  std::vector<std::pair<std::size_t, bool>> seen;
  // The handler checks that the body is a prefix of the a–z pattern, so a capped body must be the
  // first bytes sent, not some other part. seen is guarded by mu because the handler runs on a
  // worker thread.
  start(options([&](http::Request& req, http::Response& resp) {
    bool prefixOK = true;
    for (std::size_t i = 0; i < req.body.size() && prefixOK; ++i) prefixOK = req.body[i] == static_cast<char>('a' + i % 26);
    std::lock_guard l(mu);
    seen.emplace_back(req.body.size(), req.bodyTruncated);
    resp.body = prefixOK ? "prefix ok" : "prefix wrong";
  }));
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool expectContinue;
    bool truncated;
  };
  // Sizes are multiples of http::kMaxBody. A body is cut at exactly kMaxBody and the request is
  // still handled. Both Content-Length and chunked bodies are covered, as is the 100-continue
  // handshake.
  const Case cases[] = {
      {"small", 1000, false, false, false},
      {"exactly the limit", http::kMaxBody, false, false, false},
      {"one byte over", http::kMaxBody + 1, false, false, true},
      {"2 MiB", 2 * http::kMaxBody, false, false, true},
      {"2 MiB after 100-continue", 2 * http::kMaxBody, false, true, true},
      {"chunked under", 300000, true, false, false},
      {"chunked 1.5 MiB", 3 * http::kMaxBody / 2, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    std::string body(c.size, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    std::string head = "POST /up HTTP/1.1\r\nHost: t\r\n";
    std::string wire;
    if (c.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      // Sends chunks of 100000 bytes, which is "186a0" in hex. For example, 300000 bytes go out as
      // three full chunks followed by the terminating zero chunk.
      for (std::size_t off = 0; off < body.size(); off += 100000) {
        std::size_t n = std::min<std::size_t>(100000, body.size() - off);
        wire += fmt::format("{:x}\r\n", n) + body.substr(off, n) + "\r\n";
      }
      wire += "0\r\n\r\n";
    } else {
      head += fmt::format("Content-Length: {}\r\n", body.size());
      if (c.expectContinue) head += "Expect: 100-continue\r\n";
      head += "\r\n";
      wire = body;
    }
    TestConn conn(port());
    ASSERT_TRUE(conn.send(head));
    if (c.expectContinue) {
      // With Expect: 100-continue, the interim 100 response must arrive before the body is sent.
      auto cont = conn.read(true);
      ASSERT_TRUE(cont);
      EXPECT_EQ(cont->status, 100);
    }
    // The server stops reading at the limit; send from another thread so
    // a full socket buffer cannot block the test while it reads.
    auto sender = std::async(std::launch::async, [&] { return conn.send(wire); });
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "prefix ok");
    sender.wait();
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 1u);
    // The handler sees min(size, kMaxBody) bytes. For example, "one byte over" gives exactly
    // kMaxBody bytes with the truncated flag set.
    EXPECT_EQ(seen[0].first, std::min(c.size, http::kMaxBody));
    EXPECT_EQ(seen[0].second, c.truncated);
    if (c.truncated) {
      // The rest of the body is never parsed as a request: the connection ends.
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(conn.closedByPeer(10s));
    }
  }
}

TEST_F(ServerTest, SlowHeadersAreCutOffWithoutHoldingTheThread) {
  auto o = options(echo());
  // A 400 ms header limit, while idle and read limits stay at 10 s, so only the header timer can
  // close the slow connection.
  o.readHeaderTimeout = 400ms;
  start(o);
  TestConn slow(port());
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: t\r\n"));  // never finished

  // Meanwhile, on the single I/O thread, others are served.
  for (int i = 0; i < 3; ++i) {
    TestConn other(port());
    ASSERT_TRUE(other.send(getRequest("/other")));
    auto r = other.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(slow.closedByPeer(10s));
  // 350 ms instead of 400 ms leaves room for timer jitter, and still shows the connection was not
  // closed early.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 350ms);

  // Trickling bytes does not extend the header limit.
  TestConn trickle(port());
  began = std::chrono::steady_clock::now();
  bool closed = false;
  // Sends one byte about every 100 ms. The close must come well inside 8 s, so the header limit
  // counts from the start rather than from the last byte.
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !trickle.send("X") || trickle.closedByPeer(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
}

TEST_F(ServerTest, IdleKeepAliveIsClosedAfterIdleTimeout) {
  auto o = options(echo());
  o.readHeaderTimeout = 10s;
  // The idle limit is short and the header limit long, so a close after about 400 ms can only come
  // from the idle timer.
  o.idleTimeout = 400ms;
  start(o);
  TestConn c(port());
  ASSERT_TRUE(c.send(getRequest("/")));
  ASSERT_TRUE(c.read());
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(8s));  // far below the 10 s header limit
  EXPECT_GE(std::chrono::steady_clock::now() - began, 350ms);
}

TEST_F(ServerTest, ManyIdleConnectionsDoNotBlockARequest) {
  start(options(echo()));
  std::vector<std::unique_ptr<TestConn>> idle;
  // 200 open connections against 4 workers and one I/O thread. The request below must still be
  // answered within 5 s, so idle connections hold no worker.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<TestConn>(port()));
    ASSERT_TRUE(idle.back()->ok());
  }
  TestConn c(port());
  ASSERT_TRUE(c.send(getRequest("/")));
  auto r = c.read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, SlowHandlerRunsOnThePoolAndDoesNotBlockOthers) {
  Gate gate;
  std::promise<void> entered;
  start(options([&](http::Request& req, http::Response& resp) {
    if (req.path == "/slow") {
      // Signals that the handler is running, so the fast requests are only sent while a worker is
      // blocked.
      entered.set_value();
      gate.wait();
    }
    resp.body = req.path;
  }));
  TestConn slow(port());
  ASSERT_TRUE(slow.send(getRequest("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 3; ++i) {
    TestConn fast(port());
    ASSERT_TRUE(fast.send(getRequest("/fast")));
    auto r = fast.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/fast");
  }
  // Opens the gate only after the fast requests were served, which proves the blocked worker did
  // not delay them.
  gate.open();
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/slow");
}

TEST_F(ServerTest, HandlerExceptionBecomes500) {
  start(options([](http::Request&, http::Response&) { throw std::runtime_error("boom"); }));
  TestConn c(port());
  ASSERT_TRUE(c.send(getRequest("/")));
  auto r = c.read();
  ASSERT_TRUE(r);
  // An exception from the handler becomes a 500 response, and the connection still receives a
  // complete answer.
  EXPECT_EQ(r->status, 500);
}

TEST_F(ServerTest, GracefulShutdownFinishesInFlightRequests) {
  Gate gate;
  std::promise<void> entered;
  start(options([&](http::Request& req, http::Response& resp) {
    if (req.path == "/slow") {
      entered.set_value();
      gate.wait();
    }
    resp.body = "done";
  }));
  // One connection that never sent anything and one kept alive after a request. Both count as idle
  // when shutdown begins.
  TestConn idle(port());
  TestConn kept(port());
  ASSERT_TRUE(kept.send(getRequest("/warm")));
  ASSERT_TRUE(kept.read());
  TestConn busy(port());
  ASSERT_TRUE(busy.send(getRequest("/slow")));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  server_->Shutdown(std::chrono::steady_clock::now() + 20s);
  // Idle connections go at once; the running request holds Serve open.
  EXPECT_TRUE(idle.closedByPeer(5s));
  EXPECT_TRUE(kept.closedByPeer(5s));
  // Serve must still be running while the handler is blocked, so 300 ms waits only long enough to
  // see it still pending.
  EXPECT_EQ(serveResult_.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(TestConn(port()).ok());  // no longer accepting

  gate.open();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // A request finished during shutdown is answered with Connection: close.
  EXPECT_EQ(r->header("connection"), "close");
  ASSERT_EQ(serveResult_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serveResult_.get());
  // Resetting here makes TearDown skip its own Shutdown on a server that has already stopped.
  server_.reset();
}

TEST_F(ServerTest, ShutdownDoesNotWaitPastTheDeadline) {
  Gate gate;
  std::promise<void> entered;
  start(options([&](http::Request&, http::Response& resp) {
    entered.set_value();
    gate.wait();
    resp.body = "late";
  }));
  TestConn busy(port());
  ASSERT_TRUE(busy.send(getRequest("/stuck")));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto began = std::chrono::steady_clock::now();
  server_->Shutdown(began + 500ms);
  ASSERT_EQ(serveResult_.wait_for(10s), std::future_status::ready);
  // Serve returns once the 500 ms deadline passes, and reports success, even though the handler is
  // still blocked.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
  EXPECT_TRUE(serveResult_.get());
  EXPECT_TRUE(busy.closedByPeer(5s));  // closed without an answer
  gate.open();      // the destructor waits for the handler
  server_.reset();
}

TEST_F(ServerTest, ListenErrorsNameTheAddress) {
  start(options(echo()));
  // Binds a second server to the port the first one already holds, to get a bind failure.
  std::string addr = fmt::format("127.0.0.1:{}", port());
  auto taken = options(echo());
  taken.listen = addr;
  auto again = WebServer::listen(taken);
  ASSERT_FALSE(again);
  // The message names the address, then the failing step, then the system error text.
  EXPECT_EQ(again.error().message(), "listen on " + addr + ": bind: Address already in use");

  auto o = options(echo());
  // An address without a port is refused before any socket is used.
  o.listen = "127.0.0.1";
  auto bad = WebServer::listen(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen on 127.0.0.1: missing port");
}

TEST(ServerListen, AllAddressesAcceptsIPv4) {
  WebServerOptions o;
  // An empty host listens on all addresses. This server is outside the fixture, so it is shut down
  // here.
  o.listen = ":0";
  o.handler = echo();
  auto s = WebServer::listen(o);
  ASSERT_TRUE(s) << s.error().message();
  auto serving = std::async(std::launch::async, [&] { return (*s)->Serve(); });
  TestConn c((*s)->port());
  ASSERT_TRUE(c.send(getRequest("/")));
  auto r = c.read();
  ASSERT_TRUE(r);
  // A client connecting over IPv4 is reported with its plain IPv4 address.
  EXPECT_EQ(r->header("x-remote"), "127.0.0.1");  // not ::ffff:127.0.0.1
  (*s)->Shutdown(std::chrono::steady_clock::now() + 1s);
  EXPECT_TRUE(serving.get());
}

TEST_F(ServerTest, FileResponsesOverTheWire) {
  // The process id makes the directory name unique per run. The file holds 18 bytes.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tq-srvfile-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "log.txt").string();
  std::ofstream(path) << "line one\nline two\n";
  start(options([&](http::Request& req, http::Response& resp) {
    resp.headers.set("Content-Type", "text/plain");
    // Setting resp.file makes the server serve that file. "/missing" points to a path that does
    // not exist.
    resp.file = req.path == "/missing" ? path + ".gone" : path;
  }));
  TestConn c(port());
  ASSERT_TRUE(c.send(getRequest("/log", "GET", "Range: bytes=5-7\r\n")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  // Bytes 5 to 7 inclusive of "line one\n" are "one". The Content-Range header gives the total
  // size, 18.
  EXPECT_EQ(r->body, "one");
  EXPECT_EQ(r->header("content-range"), "bytes 5-7/18");
  std::string lastModified = r->header("last-modified");
  EXPECT_FALSE(lastModified.empty());

  // Sending back the file's own Last-Modified value must produce 304 without a body.
  ASSERT_TRUE(c.send(getRequest("/log", "GET", "If-Modified-Since: " + lastModified + "\r\n")));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);

  ASSERT_TRUE(c.send(getRequest("/log", "HEAD")));
  r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length"), "18");

  ASSERT_TRUE(c.send(getRequest("/missing")));
  r = c.read();
  ASSERT_TRUE(r);
  // A file that does not exist gives 404.
  EXPECT_EQ(r->status, 404);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq
