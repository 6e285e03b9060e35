#include "web/internal/listener.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/output.h"
#include "base/urlencoding.h"
#include "web/engine.h"
#include "web/internal/exchange.h"
#include "web/internal/form.h"

namespace web::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Request heads may be large; bodies have the limit of Limits::MaxBody.
constexpr uint32_t kHeaderLimit = 1 << 20;
// The most read from the socket at once.
constexpr size_t kReadSize = 65536;
// After a refusal, how long the rest of the request is read and dropped before the connection
// closes: closing with unread bytes would reset it, and the client could lose the answer.
constexpr std::chrono::seconds kLinger{2};
// How often the serving thread looks for sessions past their time.
constexpr std::chrono::milliseconds kSweep{50};

constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBusy = "503 Service Unavailable: every worker is busy, try again later";

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The answer to a request refused before it reached the router; the connection then closes.
std::string refusal(std::string_view status, std::string_view text) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}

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
  std::optional<std::string> decoded = base::Unescape(path, false);
  if (!decoded) return false;
  x.path = decoded->empty() ? "/" : std::move(*decoded);
  return true;
}

}  // namespace

// One connection: its requests are read and answered one after another, each step on
// whichever pool thread is free, serialised by the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Engine& engine, Workers& workers, Listener& listener,
          const Limits& limits)
      : socket_(std::move(socket)),
        engine_(engine),
        workers_(workers),
        listener_(listener),
        limits_(limits) {}
  ~Session() { listener_.Unregister(this); }

  void Start() { awaitRequest(); }

  // Closes the connection now when it waits for a request, else once the request in progress
  // has been answered.
  void Stop() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (!self->busy_) self->close();
    });
  }

  // The steady-clock time (nanoseconds) by which the current step must end, or 0 for none.
  // Any thread may read it; the session's own steps set it.
  int64_t Deadline() const { return deadline_.load(std::memory_order_relaxed); }

  // Closes the connection when its step is still past its time (it may have moved on since the
  // listener looked).
  void Expire() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      int64_t d = self->Deadline();
      if (d != 0 && d <= nowNanos()) self->close();
    });
  }

 private:
  void setDeadline(std::chrono::milliseconds after) {
    // Long limits are capped where the clock would overflow; they mean no limit in practice.
    auto capped = std::min<std::chrono::milliseconds>(after, std::chrono::hours(24 * 365 * 100));
    deadline_.store(nowNanos() + std::chrono::nanoseconds(capped).count(),
                    std::memory_order_relaxed);
  }
  void clearDeadline() { deadline_.store(0, std::memory_order_relaxed); }

  // Waits for the first byte of the next request, for at most the idle time.
  void awaitRequest() {
    exchange_.reset();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(limits_.MaxBody);
    if (buffer_.size() > 0) return readHeader();  // it came with the previous one
    setDeadline(limits_.IdleTimeout);
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();  // gone, or idle too long
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  // Parses the head from the bytes at hand, which begin it, and reads the rest if it is not all
  // there. Parsing here rather than in the reader saves the reader's extra hop through the
  // strand when the whole head came at once, as it usually does.
  void readHeader() {
    setDeadline(limits_.ReadHeaderTimeout);
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more) return onHeader(ec);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    // A declared length above the limit ends here, before any of the body is read or room
    // is made for it.
    if (ec) return refuse(ec);
    const Request& req = parser_->get();
    if (parser_->is_done()) return handle();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(k100Continue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Reads the body piece by piece; each piece must follow the last within the head's time.
  void readBody() {
    setDeadline(limits_.ReadHeaderTimeout);
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->refuse(ec);
                            if (self->parser_->is_done()) return self->handle();
                            self->readBody();
                          });
  }

  void handle() {
    clearDeadline();  // handlers keep their own time limits
    const Request& req = parser_->get();
    Exchange& x = exchange_.emplace(req);
    if (!splitTarget(req.target(), x)) return refuse(http::error::bad_target);
    busy_ = true;
    if (workers_.TryEnter()) {
      bool failed = false;
      try {
        engine_.Dispatch(x);
      } catch (...) {
        failed = true;  // no recovery installed: drop the connection, keep the server
      }
      workers_.Leave();
      if (failed || x.drop) return close();
    } else {
      // Every handler thread is held: say so at once rather than keep the client waiting.
      x.res.result(http::status::service_unavailable);
      x.res.set(http::field::content_type, "text/plain; charset=utf-8");
      x.res.body() = kBusy;
      engine_.Refused(503);
    }

    keepAlive_ = req.keep_alive() && !stopping_ && !listener_.Stopping();
    Response& res = x.res;
    res.version(req.version());
    res.keep_alive(keepAlive_);
    res.set(http::field::date, httpDate());
    res.content_length(res.body().size());
    if (req.method() == http::verb::head) res.body().clear();
    setDeadline(limits_.IdleTimeout);  // for the client to take the answer in
    http::async_write(socket_, res, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->busy_ = false;
      if (ec || !self->keepAlive_ || self->stopping_) return self->close();
      self->awaitRequest();
    });
  }

  // Answers a request that could not be read or is refused, when the peer can still hear it,
  // and closes.
  void refuse(beast::error_code ec) {
    int status = 400;
    if (ec == http::error::body_limit) {
      status = 413;
      refusal_ = refusal("413 Payload Too Large",
                         "413 Payload Too Large: the request body is larger than " +
                             std::to_string(limits_.MaxBody) + " bytes");
    } else if (ec == http::error::header_limit) {
      status = 431;
      refusal_ =
          refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refusal_ = refusal("400 Bad Request", "400 Bad Request");
    } else {
      return close();  // the peer left, or its time ran out
    }
    engine_.Refused(status);
    setDeadline(kLinger);
    asio::async_write(socket_, asio::buffer(refusal_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->linger();
                      });
  }

  // Tells the peer that nothing more comes, then reads and drops what it still sends until it
  // closes or the linger time ends.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    discard();
  }
  void discard() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->discard();
                            });
  }

  void close() {
    clearDeadline();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  const Engine& engine_;
  Workers& workers_;
  Listener& listener_;
  const Limits& limits_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Exchange> exchange_;  // the request being answered
  std::string refusal_;               // the answer to a refused request, while it goes out
  std::atomic<int64_t> deadline_{0};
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

}  // namespace

Workers::Workers(boost::asio::io_context& io, size_t maxBusy)
    : io_(io), maxBusy_(static_cast<int>(std::clamp<size_t>(maxBusy, 1, 1 << 20))) {}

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
        base::WriteStderrStamped(std::string("http: I/O failure: ") + e.what());
      } catch (...) {
        base::WriteStderrStamped("http: I/O failure: unknown exception");
      }
    }
  });
}

bool Workers::TryEnter() {
  if (busy_.fetch_add(1) >= maxBusy_) {
    --busy_;
    return false;
  }
  return true;
}

void Workers::Leave() {
  lastDone_ = nowNanos();
  --busy_;
}

void Workers::GrowIfStalled(std::chrono::milliseconds stall) {
  // At maxBusy + 1 threads one is always left for the I/O, since TryEnter lets no more in.
  if (busy_ >= count_ && count_ <= maxBusy_ &&
      nowNanos() - lastDone_ > std::chrono::nanoseconds(stall).count()) {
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

base::StatusOr<std::unique_ptr<Listener>> Listener::Open(std::string_view address,
                                                         const Limits& limits) {
  std::string_view hostPort = address.empty() ? std::string_view(":80") : address;
  auto fail = [&](std::string_view what) {
    return base::UnavailableError("listen tcp " + std::string(hostPort) + ": " + std::string(what));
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

  std::unique_ptr<Listener> l(new Listener(limits));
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
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // sessions destroyed with io_ must not resume accepting on it
  }
  io_.stop();
  workers_.JoinAll();
}

void Listener::Unregister(Session* s) {
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    if (acceptPaused_ && !stopping_ && sessions_.size() < limits_.MaxConnections) {
      acceptPaused_ = false;
      resume = true;
    }
    changed_.notify_all();
  }
  if (resume) asio::post(io_, [this] { accept(); });
}

void Listener::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // the acceptor was closed on purpose; a late socket closes
    }
    if (ec) {
      if (!temporary(ec)) {
        std::lock_guard lock(mu_);
        err_ = base::UnavailableError("accept tcp: " + ec.message());
        changed_.notify_all();
        return;
      }
      pause_ = std::min(std::max(pause_ * 2, std::chrono::milliseconds(5)),
                        std::chrono::milliseconds(1000));
      retry_.expires_after(pause_);
      retry_.async_wait([this](beast::error_code ec) {
        if (!ec) accept();
      });
      return;
    }
    pause_ = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(std::move(socket), *engine_, workers_, *this, limits_);
    bool more = false;
    {
      std::lock_guard lock(mu_);
      sessions_.insert(session.get());
      // At the limit, further connections wait in the system's queue until one leaves.
      more = sessions_.size() < limits_.MaxConnections;
      acceptPaused_ = !more;
    }
    session->Start();
    if (more) accept();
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

// Closes the sessions past their time.
void Listener::closeExpiredSessions() {
  const int64_t now = nowNanos();
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(mu_);
    for (Session* s : sessions_) {
      int64_t d = s->Deadline();
      if (d == 0 || d > now) continue;
      if (auto p = s->weak_from_this().lock()) expired.push_back(std::move(p));
    }
  }
  for (auto& s : expired) s->Expire();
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

base::Status Listener::Serve(const Engine& engine) {
  // Enough threads to keep the processors busy while some wait for the database.
  const size_t threads = std::min<size_t>(std::max(4u, 4 * std::thread::hardware_concurrency()),
                                          limits_.MaxWorkers + 1);
  engine_ = &engine;
  accept();
  for (size_t i = 0; i < threads; ++i) workers_.Add();
  base::Status result;
  auto lastSweep = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!err_.ok()) break;
      if (stopping_ && (sessions_.empty() || std::chrono::steady_clock::now() >= drainUntil_)) {
        break;
      }
      changed_.wait_for(lock, kSweep);
      lock.unlock();
      workers_.GrowIfStalled(std::chrono::milliseconds(250));
      if (auto now = std::chrono::steady_clock::now(); now - lastSweep >= kSweep) {
        lastSweep = now;
        closeExpiredSessions();
      }
      lock.lock();
    }
    result = err_;
    stopping_ = true;  // accepting never resumes from here on
    stopped_ = true;
  }
  // Handlers still running past the drain finish their request; nothing new starts.
  io_.stop();
  workers_.JoinAll();
  return result;
}

}  // namespace web::internal
