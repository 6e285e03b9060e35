#include "platform/web/internal/listener.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/output.h"
#include "platform/base/urlencoding.h"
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
  std::optional<std::string> decoded = platform::Unescape(path, false);
  if (!decoded) return false;
  x.path = decoded->empty() ? "/" : std::move(*decoded);
  return true;
}

}  // namespace

// One connection: its requests are read and answered one after another, each step on
// whichever pool thread is free, serialised by the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Engine& engine, Workers& workers, Listener& listener)
      : socket_(std::move(socket)), engine_(engine), workers_(workers), listener_(listener) {}
  ~Session() { listener_.Unregister(this); }

  void Start() { readHeader(); }

  // Closes the connection now when it waits for a request, else once the request in progress
  // has been answered.
  void Stop() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (!self->busy_) self->close();
    });
  }

 private:
  void readHeader() {
    exchange_.reset();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return refuse(ec);
    const Request& req = parser_->get();
    if (parser_->is_done()) return handle();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      asio::write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return close();
    }
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->refuse(ec);
                       self->handle();
                     });
  }

  void handle() {
    const Request& req = parser_->get();
    Exchange& x = exchange_.emplace(req);
    if (!splitTarget(req.target(), x)) return refuse(http::error::bad_target);
    busy_ = true;
    workers_.Enter();
    bool failed = false;
    try {
      engine_.Dispatch(x);
    } catch (...) {
      failed = true;  // no recovery installed: drop the connection, keep the server
    }
    workers_.Leave();
    if (failed || x.drop) return close();

    keepAlive_ = req.keep_alive() && !stopping_ && !listener_.Stopping();
    Response& res = x.res;
    res.version(req.version());
    res.keep_alive(keepAlive_);
    res.set(http::field::date, httpDate());
    res.content_length(res.body().size());
    if (req.method() == http::verb::head) res.body().clear();
    http::async_write(socket_, res, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->busy_ = false;
      if (ec || !self->keepAlive_ || self->stopping_) return self->close();
      self->readHeader();
    });
  }

  // Answers a request that could not be read, when the peer can still hear it, and closes.
  void refuse(beast::error_code ec) {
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
    close();
  }

  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  const Engine& engine_;
  Workers& workers_;
  Listener& listener_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Exchange> exchange_;  // the request being answered
  bool keepAlive_ = false;
  bool busy_ = false;      // a request is being handled or answered
  bool stopping_ = false;  // close once the request in progress is answered
};

namespace {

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

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Workers::Add() {
  std::lock_guard lock(mu_);
  ++count_;
  threads_.emplace_back([this] {
    for (;;) {
      try {
        io_.run();  // returns only when stopped
        return;
      } catch (const std::exception& e) {
        // A failure escaped a handler of the I/O layer itself: report it, and carry on.
        WriteStderrStamped(std::string("http: I/O failure: ") + e.what());
      } catch (...) {
        WriteStderrStamped("http: I/O failure: unknown exception");
      }
    }
  });
}

void Workers::Leave() {
  lastDone_ = nowNanos();
  --busy_;
}

void Workers::GrowIfStalled(std::chrono::milliseconds stall) {
  if (busy_ >= count_ && nowNanos() - lastDone_ > std::chrono::nanoseconds(stall).count()) {
    Add();
  }
}

void Workers::JoinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

platform::StatusOr<std::unique_ptr<Listener>> Listener::Open(std::string_view address) {
  std::string_view hostPort = address.empty() ? std::string_view(":80") : address;
  auto fail = [&](std::string_view what) {
    return platform::UnavailableError("listen tcp " + std::string(hostPort) + ": " +
                                      std::string(what));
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
  l->port_ = l->acceptor_.local_endpoint().port();
  return l;
}

Listener::~Listener() {
  io_.stop();
  workers_.JoinAll();
}

void Listener::Register(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.insert(s);
}

void Listener::Unregister(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
  changed_.notify_all();
}

void Listener::accept(const Engine& engine) {
  acceptor_.async_accept(
      asio::make_strand(io_), [this, &engine](beast::error_code ec, tcp::socket socket) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;  // the acceptor was closed on purpose; a late socket closes
        }
        if (ec) {
          if (!temporary(ec)) {
            std::lock_guard lock(mu_);
            err_ = platform::UnavailableError("accept tcp: " + ec.message());
            changed_.notify_all();
            return;
          }
          pause_ = std::min(std::max(pause_ * 2, std::chrono::milliseconds(5)),
                            std::chrono::milliseconds(1000));
          retry_.expires_after(pause_);
          retry_.async_wait([this, &engine](beast::error_code ec) {
            if (!ec) accept(engine);
          });
          return;
        }
        pause_ = std::chrono::milliseconds(0);
        socket.set_option(tcp::no_delay(true), ec);
        auto session = std::make_shared<Session>(std::move(socket), engine, workers_, *this);
        Register(session.get());
        session->Start();
        accept(engine);
      });
}

// Stops the sessions that wait for a request; those answering one close afterwards.
void Listener::closeIdleSessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu_);
    for (Session* s : sessions_) {
      if (auto p = s->weak_from_this().lock()) live.push_back(std::move(p));
    }
  }
  for (auto& s : live) s->Stop();
}

void Listener::Shutdown(std::chrono::milliseconds drain) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    stopped_ = true;
    drainUntil_ = std::chrono::steady_clock::now() + drain;
    changed_.notify_all();
  }
  asio::post(io_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    closeIdleSessions();
  });
}

platform::Status Listener::Serve(const Engine& engine) {
  // Enough threads to keep the processors busy while some wait for the database.
  const int threads = static_cast<int>(std::max(4u, 4 * std::thread::hardware_concurrency()));
  accept(engine);
  for (int i = 0; i < threads; ++i) workers_.Add();
  platform::Status result;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!err_.ok()) break;
      if (stopping_ && (sessions_.empty() || std::chrono::steady_clock::now() >= drainUntil_)) {
        break;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      workers_.GrowIfStalled(std::chrono::milliseconds(250));
      lock.lock();
    }
    result = err_;
  }
  // Handlers still running past the drain finish their request; nothing new starts.
  io_.stop();
  workers_.JoinAll();
  return result;
}

}  // namespace platform::web::internal
