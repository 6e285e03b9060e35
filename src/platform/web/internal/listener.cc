#include "platform/web/internal/listener.h"

#include <time.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <thread>

#include "platform/web/engine.h"
#include "platform/web/internal/exchange.h"
#include "platform/web/internal/form.h"

namespace platform::web::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Request heads may be large, bodies have no limit.
constexpr uint32_t kHeaderLimit = 1 << 20;

// The Date header's value, formatted once a second per thread.
std::string_view httpDate() {
  thread_local time_t last = 0;
  thread_local char text[64];
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return text;
}

// Splits the request target into the decoded path and the raw query; false when the path
// holds a malformed escape.
bool splitTarget(std::string_view target, Exchange& x) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  x.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (!path.empty() && path.front() != '/') {  // absolute form: scheme://authority/path
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  std::optional<std::string> decoded = Unescape(path, false);
  if (!decoded) return false;
  x.path = decoded->empty() ? "/" : std::move(*decoded);
  return true;
}

// One connection: its requests are read and answered one after another.
class Session {
 public:
  Session(tcp::socket socket, const Engine& engine) : socket_(std::move(socket)), engine_(engine) {}

  void Run() {
    while (serveOne()) {
    }
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

 private:
  // Reads and answers one request; false when the connection is to be closed.
  bool serveOne() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(socket_, buffer_, parser, ec);
    if (ec) return refuse(ec);
    const Request& req = parser.get();
    if (!parser.is_done()) {
      if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
        asio::write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) return false;
      }
      http::read(socket_, buffer_, parser, ec);
      if (ec) return refuse(ec);
    }

    Exchange x(req);
    if (!splitTarget(req.target(), x)) return refuse(http::error::bad_target);
    try {
      engine_.Dispatch(x);
    } catch (...) {
      return false;  // no recovery installed: drop the connection, keep the server
    }
    if (x.drop) return false;

    bool keepAlive = req.keep_alive();
    Response& res = x.res;
    res.version(req.version());
    res.keep_alive(keepAlive);
    res.set(http::field::date, httpDate());
    res.content_length(res.body().size());
    if (req.method() == http::verb::head) res.body().clear();
    http::write(socket_, res, ec);
    return !ec && keepAlive;
  }

  // Answers a request that could not be read, when the peer can still hear it. Always false.
  bool refuse(beast::error_code ec) {
    std::string_view answer;
    if (ec == http::error::header_limit) {
      answer =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
    } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request";
    }
    if (!answer.empty()) {
      beast::error_code ignored;
      asio::write(socket_, asio::buffer(answer), ignored);
    }
    return false;
  }

  tcp::socket socket_;
  const Engine& engine_;
  beast::flat_buffer buffer_;
};

// Accept failures that pass (too many open files, a connection aborted before it was
// accepted): serving goes on after a pause.
bool temporary(const beast::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

}  // namespace

platform::Result<std::unique_ptr<Listener>> Listener::Open(std::string_view address) {
  std::string_view hostPort = address.empty() ? std::string_view(":80") : address;
  auto fail = [&](std::string_view what) {
    return platform::Result<std::unique_ptr<Listener>>{
        nullptr, platform::Error("listen tcp " + std::string(hostPort) + ": " + std::string(what))};
  };
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("address " + std::string(hostPort) + ": missing port in address");
  }
  std::string host(hostPort.substr(0, colon));
  std::string port(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "0";

  std::unique_ptr<Listener> l(new Listener());
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface, IPv6 and IPv4 alike when the machine has IPv6.
    uint16_t number = 0;
    tcp::resolver resolver(l->io_);
    auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("address " + port + ": unknown port");
    number = results.begin()->endpoint().port();
    endpoint = tcp::endpoint(tcp::v6(), number);
    l->acceptor_.open(tcp::v6(), ec);
    if (!ec) l->acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      beast::error_code ignored;
      l->acceptor_.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), number);
      ec.clear();
    }
  } else {
    tcp::resolver resolver(l->io_);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("lookup " + host + ": " + ec.message());
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }
  if (!l->acceptor_.is_open()) l->acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket: " + ec.message());
  l->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  l->acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  return {std::move(l), {}};
}

platform::Error Listener::Serve(const Engine& engine) {
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(io_);
    beast::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) {
      if (!temporary(ec)) return platform::Error("accept tcp: " + ec.message());
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)),
                       std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    try {
      std::thread([session = Session(std::move(socket), engine)]() mutable {
        session.Run();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this connection closes, the next may find one.
    }
  }
}

}  // namespace platform::web::internal
