// The delivery ledger's records (table delivery): one row per notice, recipient and due cycle,
// recorded as pending before a run sends, then marked with what became of the send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace notice::ledger {

// One recipient of a notice in one due cycle: the key of a ledger row.
struct Key {
  int64_t MessageID = 0;
  base::Time Cycle;      // instant: the update_at that made the notice due; else the run's date
  int64_t Position = 0;  // the recipient's place in the notice's target
};

// A row to record as pending.
struct PendingRow {
  Key key;
  std::string OpenID;
  int64_t ID = 0;  // the row's id in the table, when read from it; 0: not known
};

// How rows are recorded as pending: those of a cycle that has none yet (a row of the same key,
// the same notice, cycle and position, is an error); or again, when a row of the same key is
// made pending again, kKeepHandled leaving one whose state is one of kHandledStates as it is.
enum class Recording { kNew, kAgain, kKeepHandled };

// A cycle of an active notice whose recipients a run left pending (killed, the machine lost,
// the quota), and whether it had an accepted send already (a delay cycle counts one push).
struct PendingCycle {
  int64_t MessageID = 0;
  base::Time Cycle;
  bool Counted = false;
};

// What the platform answered to a send, as the ledger keeps it.
struct SendResult {
  std::optional<int64_t> Errcode;  // none: no answer that carries one
  std::string Errmsg;
  std::optional<int64_t> MsgID;
};

// The states a row can take.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kSent = "sent";
inline constexpr const char* kFailed = "failed";
// Held back by the sending controls ([push] follower_daily_cap, dedupe_window, allow_only): not
// sent, and handled for the cycle.
inline constexpr const char* kCapped = "capped";
inline constexpr const char* kDuplicate = "duplicate";
inline constexpr const char* kSuppressed = "suppressed";
// Refused by the platform for good ([push] refusals = "classified"): the recipient cannot get
// the account's messages (not sent to again for the notice), or the notice itself does not fit
// (its recipients not sent yet in the cycle take the state too).
inline constexpr const char* kRejected = "rejected";
// Not sent: the mirror of the followers ([followers]) holds the recipient as having left the
// account (an unsubscribe, a sync, or an earlier send answered 43004); handled for the cycle.
inline constexpr const char* kUnfollowed = "unfollowed";
inline constexpr const char* kUnfollowedErrmsg = "not sent: the follower left the account";
// Not sent: the notice was cancelled (POST /notice/message/cancel) before its send.
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kCancelledErrmsg = "not sent: the notice was cancelled";

// The states of a row whose cycle has been handled for its recipient: accepted by the
// platform (whatever it reported afterwards), held back by the sending controls or for a
// follower who left, or rejected for good. A run
// that records a cycle again (its notice due again with the same cycle, after a run that
// stopped before its notice's stamp) keeps such rows as they are.
inline constexpr const char* kHandledStates =
    "'sent', 'delivered', 'blocked', 'system_failed', 'capped', 'duplicate', 'suppressed', "
    "'rejected', 'unfollowed'";

// A send the platform accepted, as the sending controls look back on it.
struct AcceptedSend {
  Key key;
  std::string OpenID;
  base::Time SentAt;
  std::string Payload;  // the notice's stored template payload, without the recipient
  std::string Data{};   // the recipient's own data (see notices/recipient_data.h); empty: none
};

// What became of one send, for its ledger row.
struct Mark {
  Key key;
  std::string OpenID;
  std::string State;  // sent, failed, pending again (the platform's quota), or held back
  SendResult Result;
  std::optional<base::Time> SentAt;  // when the answer came; none for a row still pending
  int64_t ID = 0;  // the row's id, when known (the row is then found by it, at less cost)
};

}  // namespace notice::ledger
