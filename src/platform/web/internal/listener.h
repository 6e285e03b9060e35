// The TCP listener, the sessions it starts and the threads that serve them.
//
// A pool of threads sized to the machine runs the I/O and the handlers of every connection,
// in the order their requests arrive; a connection that waits for its next request holds no
// thread. Handlers may block (database, outbound calls): when every thread has been held in
// handlers for a while without any finishing, one more thread joins, so that slow calls
// never starve the other connections.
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
#include <string_view>

#include "platform/base/error.h"

namespace platform::web {
class Engine;
}

namespace platform::web::internal {

// The threads that run an io_context.
class Workers {
 public:
  explicit Workers(boost::asio::io_context& io) : io_(io) {}

  // Adds a thread that runs io until the process ends.
  void Add();
  // Around each handler run.
  void Enter() { ++busy_; }
  void Leave();
  // Adds a thread when every thread is in a handler and none has finished for stall.
  void GrowIfStalled(std::chrono::milliseconds stall);

 private:
  boost::asio::io_context& io_;
  std::atomic<int> threads_{0};
  std::atomic<int> busy_{0};
  std::atomic<int64_t> lastDone_{0};  // steady clock, nanoseconds
};

class Listener {
 public:
  // Binds address ("host:port" or ":port"; empty means ":80").
  static platform::Result<std::unique_ptr<Listener>> Open(std::string_view address);

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  // Accepts connections and serves them with engine until accepting fails for good.
  platform::Error Serve(const Engine& engine);

 private:
  Listener() : acceptor_(io_), retry_(io_), workers_(io_) {}
  void accept(const Engine& engine);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;  // after a passing accept failure
  std::chrono::milliseconds pause_{0};
  Workers workers_;

  std::mutex mu_;
  std::condition_variable failed_;
  platform::Error err_;  // why accepting stopped
};

}  // namespace platform::web::internal
