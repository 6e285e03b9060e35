// The sending controls ([push] follower_daily_cap, dedupe_window, allow_only): which sends are
// held back, and why.
//
// What the platform accepted lately is kept in RecentSends, one for the process, shared by the
// runs of every job: each run merges into it what the ledger holds for its recipients (other
// instances' sends included) before its first send, and every send a run lets through is
// entered at once, by its ledger row, so that runs of two jobs at the same moment count each
// other's sends and no send counts twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "notice/config/config.h"
#include "notice/ledger/ledger.h"

namespace notice::push {

class RecentSends {
 public:
  // Enters the accepted sends read from the ledger (a row known already stays as it is) and
  // forgets those accepted before keepSince.
  void Merge(const std::vector<ledger::AcceptedSend>& sends, const base::Time& keepSince);

 private:
  friend class Controls;
  using RowKey = std::tuple<int64_t, int64_t, int64_t>;  // message, cycle (us), position
  static RowKey rowOf(const ledger::Key& key);
  struct Sent {
    std::string payload;
    std::chrono::sys_time<std::chrono::microseconds> at;
  };

  std::mutex mu_;
  std::map<std::string, std::map<RowKey, Sent>> byFollower_;
};

class Controls {
 public:
  // Why a send is not made; kSend: it is.
  enum class Hold { kSend, kCapped, kDuplicate, kSuppressed };
  struct Held {
    int64_t capped = 0, duplicate = 0, suppressed = 0;
  };

  // Whether config sets any control.
  static bool On(const config::PushConfig& config);
  // Whether the controls need the followers' history (the cap or the window).
  static bool NeedsHistory(const config::PushConfig& config);
  // Since when the history is needed for a run at now: local midnight of its day, or the
  // window back from now, whichever is earlier (whole seconds, as the ledger keeps them).
  static base::Time HistorySince(const config::PushConfig& config,
                                 std::chrono::system_clock::time_point now);

  // config's controls for a run at now, over recent (which must outlive them).
  Controls(const config::PushConfig& config, std::chrono::system_clock::time_point now,
           RecentSends& recent);

  // Decides the send of payload (a notice's stored template payload) to openid for the ledger
  // row key; a send that is made holds its place under the cap and the window until Done.
  // Safe from any thread.
  Hold Take(const ledger::Key& key, const std::string& openid, const std::string& payload);
  // After the answer to a send that Take let through: a refused one gives its place back.
  void Done(const ledger::Key& key, const std::string& openid, bool accepted);

  // The sends held back so far, by reason.
  Held HeldBack() const;
  // The ledger state and errmsg of a held-back send.
  static const char* StateOf(Hold hold);
  std::string Why(Hold hold) const;

 private:
  const int64_t cap_;
  const int64_t window_;
  std::optional<std::set<std::string>> allowed_;
  const std::chrono::sys_time<std::chrono::microseconds> midnight_, windowStart_;
  RecentSends& recent_;

  mutable std::mutex mu_;  // guards held_
  Held held_;
};

}  // namespace notice::push
