// The threads that serve the connections.
//
// A pool of threads sized to the machine runs the I/O and the handlers of every connection,
// in the order their requests arrive; a connection that waits for its next request holds no
// thread. Handlers may block (database, outbound calls): when every thread has been held in
// handlers for a while without any finishing, one more thread joins, so that slow calls
// never starve the other connections. The threads in handlers are at most Limits::MaxWorkers;
// the pool grows to one thread more, which goes on reading requests and answers them 503 while
// every handler thread is held.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace web::internal {

// The threads that run an io_context.
class Workers {
 public:
  // maxBusy: most threads in handlers at once.
  Workers(boost::asio::io_context& io, size_t maxBusy);
  ~Workers() { JoinAll(); }

  // Adds a thread that runs io until it is stopped.
  void Add();
  // Around each handler run: TryEnter is false, and there is nothing to Leave, when maxBusy
  // threads are in handlers already.
  bool TryEnter();
  void Leave();
  // Adds a thread when every thread is in a handler and none has finished for stall, up to
  // maxBusy threads and one more for the I/O.
  void GrowIfStalled(std::chrono::milliseconds stall);
  // Waits for every thread; call after the io_context was stopped.
  void JoinAll();

 private:
  boost::asio::io_context& io_;
  const int maxBusy_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::atomic<int> count_{0};
  std::atomic<int> busy_{0};
  std::atomic<int64_t> lastDone_{0};  // steady clock, nanoseconds
};

}  // namespace web::internal
