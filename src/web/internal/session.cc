#include "web/internal/session.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <string_view>

#include "base/urlencoding.h"
#include "web/engine.h"
#include "web/internal/clock.h"
#include "web/internal/listener.h"
#include "web/internal/workers.h"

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

constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBusy = "503 Service Unavailable: every worker is busy, try again later";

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

Session::~Session() { listener_.Unregister(this); }

void Session::Stop() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (!self->busy_) self->close();
  });
}

void Session::Expire() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    int64_t d = self->Deadline();
    if (d != 0 && d <= NowNanos()) self->close();
  });
}

void Session::setDeadline(std::chrono::milliseconds after) {
  // Long limits are capped where the clock would overflow; they mean no limit in practice.
  auto capped = std::min<std::chrono::milliseconds>(after, std::chrono::hours(24 * 365 * 100));
  deadline_.store(NowNanos() + std::chrono::nanoseconds(capped).count(), std::memory_order_relaxed);
}

void Session::awaitRequest() {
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

void Session::readHeader() {
  setDeadline(limits_.ReadHeaderTimeout);
  beast::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec != http::error::need_more) return onHeader(ec);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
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

void Session::readBody() {
  setDeadline(limits_.ReadHeaderTimeout);
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->refuse(ec);
                          if (self->parser_->is_done()) return self->handle();
                          self->readBody();
                        });
}

void Session::handle() {
  clearDeadline();  // handlers keep their own time limits
  const Request& req = parser_->get();
  Exchange& x = exchange_.emplace(req);
  if (!splitTarget(req.target(), x)) return refuse(http::error::bad_target);
  busy_ = true;
  if (workers_.TryEnter()) {
    bool failed = false;
    x.holder = [this] { return std::static_pointer_cast<Resumable>(shared_from_this()); };
    try {
      engine_.Dispatch(x);
    } catch (...) {
      failed = true;  // no recovery installed: drop the connection, keep the server
    }
    workers_.Leave();
    if (x.deferred) return;  // answered by Resume
    if (failed || x.drop) return close();
  } else {
    // Every handler thread is held: say so at once rather than keep the client waiting.
    x.res.result(http::status::service_unavailable);
    x.res.set(http::field::content_type, "text/plain; charset=utf-8");
    x.res.body() = kBusy;
    engine_.Refused(503);
  }
  respond();
}

void Session::Resume(std::function<void(Context&)> answer) {
  // Posted, never run inline: the handler that deferred may still be running on the strand.
  asio::post(socket_.get_executor(), [self = shared_from_this(), answer = std::move(answer)] {
    Exchange& x = *self->exchange_;
    if (answer) {
      static const Chain kNone;
      Context c(x, kNone);
      // Counted as a handler when there is room: it may wait for the database too.
      const bool counted = self->workers_.TryEnter();
      bool failed = false;
      try {
        answer(c);
      } catch (...) {
        failed = true;
      }
      if (counted) self->workers_.Leave();
      if (failed) return self->close();
    }
    self->engine_.Finished(x);
    if (x.drop) return self->close();
    self->respond();
  });
}

void Session::respond() {
  const Request& req = parser_->get();
  Exchange& x = *exchange_;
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

void Session::refuse(beast::error_code ec) {
  int status = 400;
  if (ec == http::error::body_limit) {
    status = 413;
    refusal_ =
        refusal("413 Payload Too Large", "413 Payload Too Large: the request body is larger than " +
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

void Session::linger() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  discard();
}

void Session::discard() {
  buffer_.consume(buffer_.size());
  socket_.async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->close();
                            self->discard();
                          });
}

void Session::close() {
  clearDeadline();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
}

}  // namespace web::internal
