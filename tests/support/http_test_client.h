// A tiny blocking HTTP/1.1 client over POSIX sockets for the web server's
// tests and benchmark: full control over what is sent and when, which a
// real client library would hide (slow headers, half-sent bodies, idle
// connections).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/strings.h"

namespace tq::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // read stores names in lower case, so callers must pass lower case; a missing header gives the
  // empty string.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

class TestConn {
 public:
  // A failed connect leaves fd_ at -1, which ok() reports. TCP_NODELAY keeps a test's small
  // partial sends from being held back.
  explicit TestConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TestConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestConn(const TestConn&) = delete;
  TestConn& operator=(const TestConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail instead of raising SIGPIPE. Short
      // writes loop until everything is sent, and a zero or failed write returns false.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; nullopt on timeout, close or garbage. headOnly: the
  // request was HEAD, so no body follows whatever Content-Length says.
  std::optional<HttpReply> read(bool headOnly = false, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline covers the head and the body together, so a slow head leaves less time for the
    // body.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    HttpReply r;
    std::string_view head(buf_.data(), end);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    // For HTTP/1.1 404 Not Found the three characters at offset 9 give 404. The size check
    // requires at least the 12 characters of HTTP/1.1 404.
    if (!status.starts_with("HTTP/1.") || status.size() < 12) return std::nullopt;
    r.status = std::atoi(std::string(status.substr(9, 3)).c_str());
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      std::size_t colon = line.find(':');
      // Lines without a colon are skipped, and a repeated header keeps its last value.
      if (colon == std::string_view::npos) continue;
      r.headers[asciiLower(line.substr(0, colon))] = std::string(trimSpace(line.substr(colon + 1)));
    }
    // Bytes past the head stay in buf_, so body bytes or a pipelined next response already
    // received are used by the next step or call.
    buf_.erase(0, end + 4);
    std::size_t length = 0;
    // HEAD, 204, 304 and 1xx replies carry no body; otherwise the length comes from
    // Content-Length, and a missing header parses as 0.
    if (!headOnly && r.status != 204 && r.status != 304 && r.status >= 200) {
      length = static_cast<std::size_t>(std::atoll(r.header("content-length").c_str()));
    }
    while (buf_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes the connection (EOF or reset) within the
  // timeout; data arriving meanwhile is discarded.
  bool closedByPeer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n == 0) return false;
      // A failed poll, such as one interrupted by a signal, is retried until the deadline passes.
      if (n < 0) continue;
      char tmp[4096];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      // Zero from recv is EOF and a negative value covers a reset; data that arrives is thrown
      // away and the wait goes on.
      if (got <= 0) return true;
    }
  }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Timeout, poll error, EOF and receive error all return false, and read turns that into
    // nullopt.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// getRequest("/x") gives GET /x HTTP/1.1, then Host: test, then the blank line, each ending in
// CRLF. extraHeaders must end every line with its own CRLF.
inline std::string getRequest(std::string_view target, std::string_view method = "GET",
                              std::string_view extraHeaders = "") {
  std::string s(method);
  s += " ";
  s += target;
  s += " HTTP/1.1\r\nHost: test\r\n";
  s += extraHeaders;
  s += "\r\n";
  return s;
}

}  // namespace tq::testing
