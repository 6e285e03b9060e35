/*
 * Sends requests as raw bytes over a loopback socket and parses the answers by hand, keeping each
 * head as received. Read, PeerClosed and WaitReadable share buffer_, which holds bytes received
 * but not yet consumed: fill appends to it, and Read takes one answer off its front, so answers
 * can follow one another on a connection. Roundtrip wraps one request and one answer in a
 * connection of its own. FreeLoopbackPort and WaitForPort use sockets of their own, for tests that
 * start a server.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/ascii.h"

namespace support {
namespace {

constexpr int kTimeoutSeconds = 20;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("http client: " + what);
}

}  // namespace

std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// Tells an absent header from one with an empty value, which Header cannot; Read relies on this
// for Content-Length.
bool HttpAnswer::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

std::string RawRequest(std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& h : headers) out.append(h).append("\r\n");
  // A POST without a body still announces "Content-Length: 0". The method is compared in upper
  // case only.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

HttpConn::HttpConn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw failure(std::string("socket: ") + strerror(errno));
  timeval tv{kTimeoutSeconds, 0};
  // With these limits a stalled recv or send fails with EAGAIN instead of hanging the test. They
  // bound each call, not a whole answer.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so it is saved first. The destructor does not run for a
    // constructor that throws, hence the close here.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw failure("connect to 127.0.0.1:" + std::to_string(port) + ": " + strerror(e));
  }
}

HttpConn::~HttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the test process. send may also take only part of the bytes, so the loop goes on
    // with the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(std::string("send: ") + strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool HttpConn::fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw failure("timed out reading the answer");
    // A reset counts as the end of the stream, so PeerClosed reports it as closed and Read fails
    // only if the answer is incomplete.
    if (errno == ECONNRESET) return false;
    throw failure(std::string("recv: ") + strerror(errno));
  }
}

HttpAnswer HttpConn::Read(bool headOnly) {
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) throw failure("connection closed before a whole head: [" + buffer_ + "]");
  }
  HttpAnswer a;
  // Keeps the last header line's CRLF but not the blank line, so that the loop below finds a CRLF
  // for every line and stops exactly at the end of the head.
  a.head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);

  size_t eol = a.head.find("\r\n");
  std::string statusLine = a.head.substr(0, eol);
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) {
    throw failure("malformed status line: " + statusLine);
  }
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, which is why a line
  // shorter than 12 is refused above.
  a.status = std::stoi(statusLine.substr(9, 3));
  for (size_t pos = eol + 2; pos < a.head.size();) {
    size_t next = a.head.find("\r\n", pos);
    std::string line = a.head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon == std::string::npos) throw failure("malformed header line: " + line);
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    a.headers.emplace_back(line.substr(0, colon), line.substr(v));
    pos = next + 2;
  }

  // These answers have no body even when they carry a Content-Length; waiting for one would run
  // into the timeout.
  if (headOnly || a.status / 100 == 1 || a.status == 204 || a.status == 304) return a;
  if (strcasecmp(a.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      size_t crlf;
      while ((crlf = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) throw failure("connection closed inside a chunked body");
      }
      size_t size = std::stoul(buffer_.substr(0, crlf), nullptr, 16);
      // Waits for the size line, the data and both CRLFs. For "5\r\nhello\r\n" crlf is 1, so 1 + 2
      // + 5 + 2 = 10 bytes are needed and the data starts at offset 3.
      while (buffer_.size() < crlf + 2 + size + 2) {
        if (!fill()) throw failure("connection closed inside a chunk");
      }
      a.body.append(buffer_, crlf + 2, size);
      buffer_.erase(0, crlf + 2 + size + 2);
      if (size == 0) return a;
    }
  }
  if (a.HasHeader("Content-Length")) {
    size_t length = std::stoul(a.Header("Content-Length"));
    while (buffer_.size() < length) {
      if (!fill()) throw failure("connection closed inside the body");
    }
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return a;
  }
  // With neither chunks nor a length, the body runs until the server closes the connection.
  while (fill()) {
  }
  a.body = std::move(buffer_);
  buffer_.clear();
  return a;
}

bool HttpConn::PeerClosed() {
  if (!buffer_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kTimeoutSeconds * 1000) <= 0) return false;
  // If bytes arrived instead of a close, fill has kept them in buffer_ for the next Read.
  return !fill();
}

bool HttpConn::WaitReadable(int timeoutMs) {
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

void HttpConn::Reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure(std::string("socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind lets the kernel choose one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw failure(std::string("finding a free port: ") + strerror(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(uint16_t port, int timeoutMs) {
  // Counts the sleeps, not the time spent connecting. With timeoutMs 25 it tries at 0, 10, 20 and
  // 30 and then gives up; with 0 it tries once.
  for (int waited = 0;; waited += 10) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    if (waited >= timeoutMs) return false;
    ::usleep(10000);
  }
}

HttpAnswer Roundtrip(uint16_t port, std::string_view method, std::string_view target,
                     const std::vector<std::string>& headers, std::string_view body) {
  HttpConn conn(port);
  conn.Send(RawRequest(method, target, headers, body));
  return conn.Read(method == "HEAD");
}

}  // namespace support
