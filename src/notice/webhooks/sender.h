// The sender of the delivery webhooks ([webhooks] url and secret): a thread that main owns and
// that POSTs the outbox's events (see ledger/events.h) to the caller's receiver as JSON batches
// {"events":[...]} of at most kBatch events, oldest first, each signed in the header
// Notice-Signature: t=UNIX,v1=HEX (HEX: the lower-case hex HMAC-SHA256 of UNIX "." body under
// the secret). The events of a batch the receiver answers 2xx are deleted; any other answer,
// or none within kCallLimit, leaves them waiting, and the same batch is tried again after a
// pause that grows from kFirstPause to kMostPause. An event the receiver has not taken within
// kKeep of its change is dropped, with a line and a count. So every event is delivered at
// least once, and in id order (per notice, in the order of its rows' changes).
//
// One instance at a time sends: the holder of the lease kLease (job_lease, as the push jobs'),
// taken and renewed as theirs; an instance that does not hold it tries again every kLeaseRetry,
// so that one takes over within the lease's 30 seconds once the holder is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fwd.h"
#include "mysql/fwd.h"
#include "notice/webhooks/outbox.h"
#include "web/client.h"

namespace notice::push {
class Lease;
}

namespace notice::webhooks {

// The value of the Notice-Signature header of body sent at unixSeconds.
std::string Signature(std::string_view secret, int64_t unixSeconds, std::string_view body);

struct Settings {
  std::string url;
  std::string secret;
};

class Sender {
 public:
  static constexpr size_t kBatch = 100;
  static constexpr std::string_view kLease = "WebhookEvents";
  // Each POST ends within kCallLimit, connecting within kConnectLimit: a stop of the service
  // waits no longer for one in flight.
  static constexpr std::chrono::seconds kCallLimit{5};
  static constexpr std::chrono::seconds kConnectLimit{2};
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kMostPause{60};
  static constexpr std::chrono::hours kKeep{24};
  // How often an empty outbox is looked at again, a lease held by another tried again, and
  // the backlog counted for the metrics.
  static constexpr std::chrono::milliseconds kIdle{500};
  static constexpr std::chrono::seconds kLeaseRetry{5};
  static constexpr std::chrono::seconds kCountEvery{10};

  // The pause after a failed try whose pause before was pause (zero after a success).
  static std::chrono::seconds NextPause(std::chrono::seconds pause);

  // db and log must outlive the sender; with metrics (which must too) it counts there. The
  // thread starts at once.
  Sender(mysql::DB& db, Settings settings, base::log::Logger& log,
         base::metrics::Registry* metrics = nullptr);
  // Stops (a POST in flight ends within kCallLimit) and joins the thread.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Asks the thread to stop; returns at once.
  void RequestStop();

 private:
  struct Counters;
  void run(std::stop_token stop);
  // Sends the oldest batch, when the lease is held: the pause before the next try (zero: go
  // on at once).
  std::chrono::milliseconds sendOnce(std::unique_ptr<push::Lease>& lease);
  // Sleeps for d, or until a stop is asked for: false then.
  bool sleep(std::stop_token& stop, std::chrono::milliseconds d);
  void count();

  mysql::DB& db_;
  Outbox outbox_;
  const Settings settings_;
  const std::string receiver_;  // the URL as lines show it: no credentials, no query
  web::Client http_;
  std::unique_ptr<Counters> counters_;
  std::chrono::seconds pause_{0};
  std::chrono::steady_clock::time_point nextCount_{};
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started when everything else is set
};

}  // namespace notice::webhooks
