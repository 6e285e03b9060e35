// The TCP listener, the sessions it starts (session.h) and the threads that serve them
// (workers.h).
//
// Of Limits, the listener keeps the time limits and the limit of connections. Each session
// notes the time by which its current step must end; the serving thread looks over the sessions
// a few times a second and closes those past their time, so that the request path pays only for
// reading the clock. Accepting pauses while the connections are at their limit.
//
// The listener owns its threads and sessions: Shutdown stops accepting, closes the connections
// that wait for a request, lets the requests in progress finish and be answered, and then ends
// Serve, which joins every thread before it returns.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "base/status.h"
#include "web/engine.h"
#include "web/internal/workers.h"

namespace web::internal {

class Session;

class Listener {
 public:
  // Binds address ("host:port" or ":port"; empty means ":80"), to serve within limits.
  static base::StatusOr<std::unique_ptr<Listener>> Open(std::string_view address,
                                                        const Limits& limits);
  ~Listener();

  uint16_t Port() const { return port_; }

  // Accepts connections and serves them with engine until Shutdown (OK) or until accepting
  // fails for good (the failure). Every thread has ended when it returns.
  base::Status Serve(const Engine& engine);

  // Ends Serve as described at the top; the requests in progress get up to drain to finish.
  // Any thread may call it, once or more, before or during Serve.
  void Shutdown(std::chrono::milliseconds drain = std::chrono::seconds(10));

  // A session leaving; accepting resumes when it had paused at the limit of connections.
  void Unregister(Session* s);
  // Whether Shutdown was called: an answer then closes its connection.
  bool Stopping() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  explicit Listener(const Limits& limits)
      : limits_(limits), acceptor_(io_), retry_(io_), workers_(io_, limits.MaxWorkers) {}
  void accept();
  void closeIdleSessions();
  void closeExpiredSessions();

  // Declared before io_: sessions still queued in io_ use the limits and unregister while it is
  // destroyed.
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<Session*> sessions_;
  base::Status err_;                  // why accepting stopped
  bool stopping_ = false;             // no more accepting: Shutdown, or Serve has ended
  bool acceptPaused_ = false;         // at MaxConnections, until a session leaves
  std::atomic<bool> stopped_{false};  // stopping_, readable without the lock
  std::chrono::steady_clock::time_point drainUntil_{};
  const Engine* engine_ = nullptr;  // while serving

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;  // after a passing accept failure
  std::chrono::milliseconds pause_{0};
  uint16_t port_ = 0;
  Workers workers_;
};

}  // namespace web::internal
