// A small HTTP/1.1 client for tests: raw bytes over loopback, answers as received, so that
// heads can be checked byte for byte.
//
//   support::HttpAnswer a = support::Roundtrip(port, "GET", "/notice/msgtype?id=1");
//   EXPECT_EQ(a.status, 200);
//   EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8");
//
// Failures (no connection, a timeout, an answer cut short) throw std::runtime_error, which
// fails the test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header lines with their CRLFs, without the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The value of the first header of that name, matched ignoring letter case; empty when
  // there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The bytes of a request: the request line, Host, the given header lines ("Name: value"),
// Content-Length when there is a body or the method is POST, PUT or PATCH, then the body.
std::string RawRequest(std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers = {}, std::string_view body = "");

// A connection to 127.0.0.1:port.
class HttpConn {
 public:
  explicit HttpConn(uint16_t port);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  void Send(std::string_view bytes);
  // Reads one answer. headOnly: the answer to a HEAD request, which has no body.
  HttpAnswer Read(bool headOnly = false);
  // True when the server has closed the connection (and sent nothing more).
  bool PeerClosed();
  // True when bytes of an answer, or the end of the connection, arrive within timeoutMs.
  bool WaitReadable(int timeoutMs);
  // Closes at once with a reset instead of an orderly close.
  void Reset();

 private:
  // Reads more bytes into buffer_; false at the end of the stream.
  bool fill();

  int fd_ = -1;
  std::string buffer_;
};

// A loopback TCP port that was free a moment ago.
uint16_t FreeLoopbackPort();

// Waits at most timeoutMs until 127.0.0.1:port accepts connections.
bool WaitForPort(uint16_t port, int timeoutMs);

// One request on a new connection.
HttpAnswer Roundtrip(uint16_t port, std::string_view method, std::string_view target,
                     const std::vector<std::string>& headers = {}, std::string_view body = "");

}  // namespace support
