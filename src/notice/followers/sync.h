// The sync of the mirror with the platform's follower list ([followers] sync_schedule): one
// instance at a time (the lease kLease in job_lease, as the push jobs'), it pages through the
// follower list (user/get, 10,000 a page), marking every follower listed as seen, then through
// the followers of each tracked tag (user/tag/get); once every list is read whole, the
// followers not seen since the sync began are left, and the tags dropped from those no longer
// under them. A sync that fails midway (the platform, the database, the lease, a stop) keeps
// what it wrote, marks no one left and says so; the next one starts afresh. Each sync writes
// stamped lines on standard error, its outcome in follower_sync, and its metrics.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "wx/fwd.h"

namespace wx {
class FollowerSource;
}

namespace notice::followers {

class Mirror;

// The sync's metrics; each none: not kept.
struct SyncMetrics {
  base::metrics::Gauge* followed = nullptr;      // notice_followers{state="followed"}
  base::metrics::Gauge* left = nullptr;          // notice_followers{state="left"}
  base::metrics::Gauge* lastComplete = nullptr;  // Unix seconds of the last complete sync
  base::metrics::Counter* failures = nullptr;    // syncs that failed midway
};

// The metrics of the mirror on metrics.
SyncMetrics RegisterSyncMetrics(base::metrics::Registry& metrics);

// Where the last sync stands, as follower_sync holds it.
struct LastSync {
  bool any = false;                               // a sync has begun once
  std::string startedAt, finishedAt, completeAt;  // "2006-01-02 15:04:05"; empty: none
  std::string outcome;
};
base::StatusOr<LastSync> ReadLastSync(mysql::DB& db);

class Sync {
 public:
  static constexpr std::string_view kLease = "SyncFollowers";

  // Every reference must outlive the sync.
  Sync(mysql::DB& db, Mirror& mirror, wx::FollowerSource& source, std::vector<int64_t> tags,
       SyncMetrics metrics = {});

  // One sync, when the lease can be taken (else one line saying who holds it). The error: the
  // sync failed midway.
  base::Status Run(std::stop_token stop);
  // Sets the gauges of the followers from the mirror.
  void Count();

 private:
  mysql::DB& db_;
  Mirror& mirror_;
  wx::FollowerSource& source_;
  const std::vector<int64_t> tags_;
  const SyncMetrics metrics_;
};

}  // namespace notice::followers
