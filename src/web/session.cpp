/*
 * Serves each accepted connection as a session object that reads HTTP/1.1 requests through Beast,
 * passes each complete request to the worker pool and writes the handler's response back.
 * startSession makes the session and registers it in the core's session map under a new id. When
 * the last shared pointer to it goes, it removes itself again, and the removal that empties the
 * map calls onSessionsDrained unless the core is being destroyed. Socket work runs on the
 * session's strand executor; the handler runs on core.pool and posts its response back there. A
 * session moves from idle to reading, handling and writing, then back to idle or into closing,
 * where leftover input is drained before the socket closes.
 */
#include "web/session.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "util/strings.h"
#include "web/file_response.h"

namespace tq::web {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Passed to the parser's header_limit; a larger header block is answered with 431.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Starting body buffer when no Content-Length is given (chunked bodies); it doubles from here as
// data arrives.
constexpr std::size_t kFirstBodyChunk = 64 * 1024;
// Size of each read while waiting for a request and while draining.
constexpr std::size_t kReadChunk = 16 * 1024;
// After answering, a closing connection reads and discards what the client
// still sends (up to kDrainLimit, for at most kLinger) before closing:
// closing with unread data makes the kernel send a reset, which can destroy
// the response before the client has read it.
constexpr std::size_t kDrainLimit = 4 * http::kMaxBody;
constexpr std::chrono::milliseconds kLinger{2000};

// A zero or negative duration means no deadline: with readTimeout 0 this gives nullopt, which
// expire() turns into expires_never.
Deadline after(std::chrono::milliseconds d, Clock::time_point from = Clock::now()) {
  if (d.count() <= 0) return std::nullopt;
  return from + d;
}

// An absent deadline counts as later than any present one.
Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Ordinary ends of a connection, which drop() closes without logging.
bool isQuiet(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == ssl::error::stream_truncated;
}

// Any other error in Beast's HTTP category counts as the client's malformed request; header_limit
// and need_buffer are checked before this is called.
bool isParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() && !isQuiet(ec);
}

// Only printable ASCII, with space, ":", "(", ")", "," and ";" excluded; bytes above 127 fail
// either way.
bool validHeaderName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > ' ' && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != ';';
  });
}

bool validHeaderValue(std::string_view s) {
  // CR, LF or NUL inside a value would break the header framing of the written response.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using BeastResponse = bhttp::response<bhttp::string_body>;

// The framing headers are the server's: a handler's own copy would lie.
bool serverOwned(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

}  // namespace

// At least one worker thread is created, even when workers is 0.
ServerCore::ServerCore(WebServerOptions o)
    : opts(std::move(o)),
      ioc(static_cast<int>(std::max<std::size_t>(1, opts.ioThreads))),
      pool(std::max<std::size_t>(1, opts.workers)) {}

void ServerCore::log(const std::string& line) const {
  if (opts.errorLog) opts.errorLog(line);
}

Session::Session(ServerCore& core, std::string remote) : core_(core), remote_(std::move(remote)) {}

// The callback is copied under the lock and run after it is released, because checkDrained takes
// core.mu too.
Session::~Session() {
  std::function<void()> drained;
  {
    std::lock_guard lock(core_.mu);
    core_.sessions.erase(id_);
    if (core_.sessions.empty() && !core_.destroying) drained = core_.onSessionsDrained;
  }
  if (drained) drained();
}

void registerSession(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(s->core_.mu);
  // Ids come from a counter under core.mu, so each session gets its own key; the map keeps a weak
  // reference, not ownership.
  s->id_ = s->core_.nextSessionId++;
  s->core_.sessions.emplace(s->id_, s);
}

namespace {

template <class Stream>
class HttpSession final : public Session {
  // Any stream type other than plain tcp_stream is treated as TLS.
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  enum class State { kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

 public:
  HttpSession(ServerCore& core, tcp::socket&& socket, std::string remote)
    requires(!kTLS)
      : Session(core, std::move(remote)), stream_(std::move(socket)), executor_(stream_.get_executor()) {}

  HttpSession(ServerCore& core, tcp::socket&& socket, std::string remote)
    requires(kTLS)
      : Session(core, std::move(remote)),
        stream_(std::move(socket), core.tls->context()),
        executor_(stream_.get_executor()) {}

  net::any_io_executor executor() override { return executor_; }

  void start() {
    if constexpr (kTLS) {
      // The handshake is bounded by the header timeout, as a first request would be.
      expire(after(core_.opts.readHeaderTimeout));
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&HttpSession::onHandshake, self()));
    } else {
      doIdle();
    }
  }

  void beginShutdown() override {
    stopping_ = true;
    // Only an idle session closes at once; a busy one sees stopping_ in onHandled, which turns off
    // keep-alive, and in doIdle, which closes.
    if (state_ == State::kIdle) closeNow();
  }

  void closeNow() override {
    // kClosed makes onHandled discard a late response and makes onDrain stop.
    state_ = State::kClosed;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

 private:
  // Every pending handler holds one of these pointers, so the session lives until its last
  // operation completes.
  std::shared_ptr<HttpSession> self() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void expire(Deadline d) {
    if (d) {
      // The deadline is set on the lowest layer and ends whatever operation is pending with
      // beast::error::timeout.
      lowest().expires_at(*d);
    } else {
      lowest().expires_never();
    }
  }

  // Ends the connection after an I/O error, logging the unusual ones.
  void drop(const beast::error_code& ec, std::string_view what) {
    // Errors that arrive after closeNow (aborted reads and writes) are not logged twice.
    if (!isQuiet(ec) && state_ != State::kClosed) {
      core_.log(fmt::format("{} {}: {}", what, remote_, ec.message()));
    }
    closeNow();
  }

  void onHandshake(beast::error_code ec) {
    if (ec) return drop(ec, "tls handshake from");
    doIdle();
  }

  // Waiting for the first byte of the next request. Bytes left over from a
  // pipelining client start the next request at once.
  void doIdle() {
    state_ = State::kIdle;
    if (stopping_) return closeNow();
    if (buffer_.size() > 0) return doReadHeader();
    // With the defaults the first request gets 10 s and later keep-alive waits 120 s; idleTimeout
    // 0 falls back to readHeaderTimeout.
    auto wait = firstRequest_ || core_.opts.idleTimeout.count() <= 0 ? core_.opts.readHeaderTimeout
                                                                     : core_.opts.idleTimeout;
    expire(after(wait));
    stream_.async_read_some(buffer_.prepare(kReadChunk), beast::bind_front_handler(&HttpSession::onFirstBytes, self()));
  }

  void onFirstBytes(beast::error_code ec, std::size_t n) {
    // Received bytes are committed before the error check, so the buffer matches what was read.
    buffer_.commit(n);
    if (ec) {
      // An idle client going away, or the idle limit: the normal end of a
      // keep-alive connection, not worth a log line.
      if (ec == beast::error::timeout && !firstRequest_) ec = net::error::eof;
      return drop(ec, "read request from");
    }
    doReadHeader();
  }

  void doReadHeader() {
    state_ = State::kReading;
    firstRequest_ = false;
    auto start = Clock::now();
    // Both deadlines count from the same start: with the defaults, headers must arrive within 10 s
    // and the whole request within 30 s.
    requestDeadline_ = after(core_.opts.readTimeout, start);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // the body is bounded by doReadBody instead
    expire(earliest(after(core_.opts.readHeaderTimeout, start), requestDeadline_));
    bhttp::async_read_header(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onHeader, self()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::header_limit) return writeError(431, "request headers too large");
    if (isParseError(ec)) return writeError(400, "malformed request");
    if (ec) return drop(ec, "read request from");
    body_.clear();
    truncated_ = false;
    // A request with no body (no Content-Length and not chunked, or length 0) is dispatched
    // without a body read.
    if (parser_->is_done()) return dispatch();
    auto length = parser_->content_length();
    // Content-Length 5,000,000 gives a buffer of kMaxBody + 1 = 1,048,577 bytes; an unknown length
    // starts at 64 KiB.
    body_.resize(length ? std::min<std::uint64_t>(*length, http::kMaxBody + 1)
                        : std::min(kFirstBodyChunk, http::kMaxBody + 1));
    have_ = 0;
    // The interim 100 is sent only to HTTP/1.1 or later clients that asked for it, before any body
    // is read.
    if (parser_->get().version() >= 11 && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      // Static so that the text outlives the asynchronous write.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      expire(after(core_.opts.writeTimeout));
      net::async_write(stream_, net::buffer(kContinue), beast::bind_front_handler(&HttpSession::onContinue, self()));
      return;
    }
    doReadBody();
  }

  void onContinue(beast::error_code ec, std::size_t) {
    if (ec) return drop(ec, "write to");
    doReadBody();
  }

  // The body goes straight into body_, which grows up to kMaxBody + 1
  // bytes: one byte past the limit is how we learn that the body was cut
  // without reading any more of it.
  void doReadBody() {
    // The body read has no deadline of its own, only the request deadline set when the header read
    // began.
    expire(requestDeadline_);
    auto& b = parser_->get().body();
    // The buffer_body is pointed at the unfilled tail of body_, so each read appends where the
    // last one stopped.
    b.data = body_.data() + have_;
    b.size = body_.size() - have_;
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onBody, self()));
  }

  void onBody(beast::error_code ec, std::size_t) {
    // The parser shrinks the body size as it fills it, so the bytes filled so far are the buffer
    // size minus what remains.
    have_ = body_.size() - parser_->get().body().size;
    // need_buffer only means the buffer is full.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (isParseError(ec)) return writeError(400, "malformed request body");
    if (ec) return drop(ec, "read request body from");
    // A chunked body grows 64 KiB → 128 KiB → … → 1,048,576 → 1,048,577; once that last byte is
    // filled, or a complete body exceeds kMaxBody, it is cut to kMaxBody and marked truncated.
    if (parser_->is_done() && have_ <= http::kMaxBody) {
      body_.resize(have_);
      return dispatch();
    }
    if (!parser_->is_done() && body_.size() <= http::kMaxBody) {
      body_.resize(std::min(body_.size() * 2, http::kMaxBody + 1));
      return doReadBody();
    }
    body_.resize(http::kMaxBody);
    truncated_ = true;
    dispatch();
  }

  void dispatch() {
    state_ = State::kHandling;
    auto& msg = parser_->get();
    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
      std::size_t slash = rawPath.find('/', rawPath.find("//") + 2);
      rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
    }
    auto path = http::percentDecode(rawPath, false);
    // A path escape that will not decode gets a 400 and the connection closes.
    if (!path) return writeError(400, "malformed escape in path");
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    // add() keeps the request's header order and its repeated fields.
    for (const auto& f : msg) req.headers.add(f.name_string(), std::string(f.value()));
    req.body = std::move(body_);
    // Reset after the move so the next request starts from a known empty string.
    body_ = {};
    req.bodyTruncated = truncated_;
    req.tls = kTLS;
    req.remoteAddr = remote_;
    // A cut body leaves unread bytes in the stream, so the connection cannot carry another
    // request.
    keepAlive_ = msg.keep_alive() && !truncated_;
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    // The parser is dropped here; the next doReadHeader makes a new one.
    parser_.reset();
    // The moved request and a session pointer go to the pool, so the session outlives the handler.
    net::post(core_.pool, [self = self(), req = std::move(req)]() mutable { self->runHandler(std::move(req)); });
  }

  // On a worker thread: touches only core_ (read-only) and executor_.
  void runHandler(http::Request req) {
    http::Response resp;
    try {
      // resolveFile runs inside the try, so a file read happens on this worker and its exception
      // also becomes a 500.
      core_.opts.handler(req, resp);
      if (resp.file) http::resolveFile(req, resp);
    } catch (const std::exception& e) {
      core_.log(fmt::format("handler for {} {} threw: {}", req.method, req.path, e.what()));
      // Headers and body the handler set before it threw are discarded.
      resp = http::Response{};
      resp.status = 500;
      resp.body = "internal error\n";
    }
    net::post(executor_, [self = self(), resp = std::move(resp)]() mutable { self->onHandled(std::move(resp)); });
  }

  void onHandled(http::Response resp) {
    // closeNow may have run while the handler worked (shutdown deadline, or a dropped connection),
    // and then the response is thrown away.
    if (state_ == State::kClosed) return;
    keepAlive_ = keepAlive_ && !stopping_;
    res_.emplace();
    // A status outside 100–999 from a handler, such as 0, is sent as 500.
    int status = resp.status >= 100 && resp.status <= 999 ? resp.status : 500;
    res_->result(static_cast<unsigned>(status));
    res_->version(version_);
    for (auto& [name, value] : resp.headers.all()) {
      if (!validHeaderName(name) || !validHeaderValue(value)) {
        core_.log(fmt::format("dropped invalid response header {}", quote(name)));
        continue;
      }
      // Content-Length, Transfer-Encoding and Connection from a handler are skipped without a log
      // line; the server sets them itself below.
      if (!serverOwned(name)) res_->insert(name, value);
    }
    if (status == 204 || status == 304 || status < 200) {
      // No body and no length on these, by definition.
    } else if (head_) {
      // HEAD reports the length of the body a GET would send but sends no body.
      res_->content_length(resp.body.size());
    } else {
      res_->body() = std::move(resp.body);
      res_->content_length(res_->body().size());
    }
    res_->keep_alive(keepAlive_);
    doWrite();
  }

  // A response the server makes itself (bad request framing); the
  // connection cannot be trusted further, so it closes.
  void writeError(unsigned status, std::string_view text) {
    keepAlive_ = false;
    parser_.reset();
    // Always an HTTP/1.1 status line, whatever version the broken request claimed.
    res_.emplace(static_cast<bhttp::status>(status), 11);
    res_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res_->body() = fmt::format("{}\n", text);
    res_->prepare_payload();
    res_->keep_alive(false);
    doWrite();
  }

  void doWrite() {
    state_ = State::kWriting;
    expire(after(core_.opts.writeTimeout));
    bhttp::async_write(stream_, *res_, beast::bind_front_handler(&HttpSession::onWrite, self()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    // Releases the response body right after the write.
    res_.reset();
    if (ec) return drop(ec, "write response to");
    if (!keepAlive_) return doClose();
    doIdle();
  }

  void doClose() {
    state_ = State::kClosing;
    // One deadline, 2 s from now, bounds both the TLS shutdown and the whole drain.
    lingerDeadline_ = Clock::now() + kLinger;
    if constexpr (kTLS) {
      // A client still sending a cut body would make the TLS close fail;
      // read its data away first, then just close.
      if (truncated_) return doDrain();
      expire(lingerDeadline_);
      stream_.async_shutdown(beast::bind_front_handler(&HttpSession::onShutdown, self()));
    } else {
      beast::error_code ec;
      // The send side is closed first, so the client sees end of stream after the response while
      // its remaining data is still read.
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      doDrain();
    }
  }

  // Any shutdown result is ignored; the socket closes either way.
  void onShutdown(beast::error_code) { closeNow(); }

  void doDrain() {
    // Every drain read uses the same linger deadline, so draining as a whole ends within kLinger.
    expire(lingerDeadline_);
    drain_.resize(kReadChunk);
    stream_.async_read_some(net::buffer(drain_), beast::bind_front_handler(&HttpSession::onDrain, self()));
  }

  void onDrain(beast::error_code ec, std::size_t n) {
    drained_ += n;
    // Draining ends at EOF, on any error or timeout, past 4 × 1,048,576 = 4,194,304 bytes, or once
    // the session is closed.
    if (ec || drained_ > kDrainLimit || state_ == State::kClosed) return closeNow();
    doDrain();
  }

  Stream stream_;
  const net::any_io_executor executor_;  // the strand; immutable, so safe to read from workers
  beast::flat_buffer buffer_;
  // Present only while a request is being read.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string body_;
  std::size_t have_ = 0;
  bool truncated_ = false;
  std::optional<BeastResponse> res_;
  Deadline requestDeadline_;
  Clock::time_point lingerDeadline_;
  std::vector<char> drain_;
  std::size_t drained_ = 0;
  State state_ = State::kIdle;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool stopping_ = false;
  bool firstRequest_ = true;
};

template <class Stream>
void launch(ServerCore& core, tcp::socket&& socket, std::string remote) {
  auto s = std::make_shared<HttpSession<Stream>>(core, std::move(socket), std::move(remote));
  registerSession(s);
  // start() runs on the session's strand, so all later socket work stays on that executor.
  net::dispatch(s->executor(), [s] { s->start(); });
}

}  // namespace

void startSession(ServerCore& core, tcp::socket socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  std::string remote;
  // When remote_endpoint fails (the peer is already gone) the address stays empty.
  if (!ec) {
    auto addr = ep.address();
    // A v4 client on a dual-stack socket shows up as ::ffff:a.b.c.d.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    remote = addr.to_string();
  }
  // Whether a TLS context exists decides the stream type for every connection.
  if (core.tls) {
    launch<beast::ssl_stream<beast::tcp_stream>>(core, std::move(socket), std::move(remote));
  } else {
    launch<beast::tcp_stream>(core, std::move(socket), std::move(remote));
  }
}

}  // namespace tq::web
