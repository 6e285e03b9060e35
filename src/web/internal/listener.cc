#include "web/internal/listener.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/internal/address.h"
#include "web/internal/clock.h"
#include "web/internal/session.h"

namespace web::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How often the serving thread looks for sessions past their time.
constexpr std::chrono::milliseconds kSweep{50};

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

base::StatusOr<std::unique_ptr<Listener>> Listener::Open(std::string_view address,
                                                         const Limits& limits) {
  base::StatusOr<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed.ok()) return parsed.status();
  auto fail = [&](std::string_view what) { return ListenError(parsed->text, what); };

  std::unique_ptr<Listener> l(new Listener(limits));
  base::StatusOr<tcp::endpoint> resolved = Resolve(l->io_, *parsed);
  if (!resolved.ok()) return resolved.status();
  tcp::endpoint endpoint = *resolved;
  beast::error_code ec;
  if (parsed->host.empty()) {
    // Every interface, IPv6 and IPv4 alike when the machine has IPv6.
    l->acceptor_.open(tcp::v6(), ec);
    if (!ec) l->acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      beast::error_code ignored;
      l->acceptor_.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      ec.clear();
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
  const int64_t now = NowNanos();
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
  // Enough threads to keep the processors busy beside the database and the clients, and few
  // enough that they seldom wait for one another: a request that waits for the database need
  // not hold one (Context::Defer), and handlers that block make the pool grow (GrowIfStalled).
  const size_t threads = std::min<size_t>(std::max(4u, std::thread::hardware_concurrency() / 2),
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
