#include "web/internal/workers.h"

#include <algorithm>
#include <exception>
#include <string>

#include "base/output.h"
#include "web/internal/clock.h"

namespace web::internal {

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
  lastDone_ = NowNanos();
  --busy_;
}

void Workers::GrowIfStalled(std::chrono::milliseconds stall) {
  // At maxBusy + 1 threads one is always left for the I/O, since TryEnter lets no more in.
  if (busy_ >= count_ && count_ <= maxBusy_ &&
      NowNanos() - lastDone_ > std::chrono::nanoseconds(stall).count()) {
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

}  // namespace web::internal
