// The sending controls of a run ([push] follower_daily_cap, dedupe_window, allow_only): which
// sends are held back, and why. A run reads what was accepted lately for its recipients once,
// before its first send, and adds its own sends as they go, so that its sends count too.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "notice/config/config.h"
#include "notice/ledger/ledger.h"

namespace notice::push {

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
  // window back from now, whichever is earlier.
  static base::Time HistorySince(const config::PushConfig& config,
                                 std::chrono::system_clock::time_point now);

  // config's controls for a run at now, over history (the sends accepted since HistorySince).
  Controls(const config::PushConfig& config, std::chrono::system_clock::time_point now,
           const std::vector<ledger::AcceptedSend>& history);

  // Decides the send of payload (a notice's stored template payload) to openid; a send that is
  // made holds its place under the cap and the window until Done. Safe from any thread.
  Hold Take(const std::string& openid, const std::string& payload);
  // After the answer to a send that Take let through: a refused one gives its place back.
  void Done(const std::string& openid, const std::string& payload, bool accepted);

  // The sends held back so far, by reason.
  Held HeldBack() const;
  // The ledger state and errmsg of a held-back send.
  static const char* StateOf(Hold hold);
  std::string Why(Hold hold) const;

 private:
  const int64_t cap_;
  const int64_t window_;
  std::optional<std::set<std::string>> allowed_;

  mutable std::mutex mu_;
  std::map<std::string, int64_t> today_;                  // accepted sends today, by OpenID
  std::set<std::pair<std::string, std::string>> recent_;  // (OpenID, payload) in the window
  Held held_;
};

}  // namespace notice::push
