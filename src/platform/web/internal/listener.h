// The TCP listener, the sessions it starts and the threads that serve them.
//
// A pool of threads sized to the machine runs the I/O and the handlers of every connection,
// in the order their requests arrive; a connection that waits for its next request holds no
// thread. Handlers may block (database, outbound calls): when every thread has been held in
// handlers for a while without any finishing, one more thread joins, so that slow calls
// never starve the other connections.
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
#include <thread>
#include <vector>

#include "platform/base/status.h"

namespace platform::web {
class Engine;
}

namespace platform::web::internal {

class Session;

// The threads that run an io_context.
class Workers {
 public:
  explicit Workers(boost::asio::io_context& io) : io_(io) {}
  ~Workers() { JoinAll(); }

  // Adds a thread that runs io until it is stopped.
  void Add();
  // Around each handler run.
  void Enter() { ++busy_; }
  void Leave();
  // Adds a thread when every thread is in a handler and none has finished for stall.
  void GrowIfStalled(std::chrono::milliseconds stall);
  // Waits for every thread; call after the io_context was stopped.
  void JoinAll();

 private:
  boost::asio::io_context& io_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::atomic<int> count_{0};
  std::atomic<int> busy_{0};
  std::atomic<int64_t> lastDone_{0};  // steady clock, nanoseconds
};

class Listener {
 public:
  // Binds address ("host:port" or ":port"; empty means ":80").
  static platform::StatusOr<std::unique_ptr<Listener>> Open(std::string_view address);
  ~Listener();

  uint16_t Port() const { return port_; }

  // Accepts connections and serves them with engine until Shutdown (OK) or until accepting
  // fails for good (the failure). Every thread has ended when it returns.
  platform::Status Serve(const Engine& engine);

  // Ends Serve as described at the top; the requests in progress get up to drain to finish.
  // Any thread may call it, once or more, before or during Serve.
  void Shutdown(std::chrono::milliseconds drain = std::chrono::seconds(10));

  // Sessions register themselves while they live.
  void Register(Session* s);
  void Unregister(Session* s);
  // Whether Shutdown was called: an answer then closes its connection.
  bool Stopping() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  Listener() : acceptor_(io_), retry_(io_), workers_(io_) {}
  void accept(const Engine& engine);
  void closeIdleSessions();

  // Declared before io_: sessions still queued in io_ unregister while it is destroyed.
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<Session*> sessions_;
  platform::Status err_;  // why accepting stopped
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // stopping_, readable without the lock
  std::chrono::steady_clock::time_point drainUntil_{};

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;  // after a passing accept failure
  std::chrono::milliseconds pause_{0};
  uint16_t port_ = 0;
  Workers workers_;
};

}  // namespace platform::web::internal
