// One notice as a run sends it, and one template message to make. A NoticeRun is shared by
// the run's thread (which reads its recipients and hands its sends over), the sending slots,
// and the committer (which writes their marks and the notice's stamps, and lets go of the
// notice once its last send is recorded).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "notice/ledger/ledger.h"
#include "notice/model/model.h"

namespace notice::push {

// A notice's template message for one recipient, made from two texts each, written once per
// notice: its JSON text (the payload with "touser" added, in the system's JSON form) and its
// default printed form (the data2 line's). A recipient with data of its own has a payload of
// its own (own: see Send), whose texts are made for it alone.
class SendTexts {
 public:
  explicit SendTexts(const nlohmann::json& payload);
  std::string Json(std::string_view to, std::string_view own = {}) const;
  std::string Shown(std::string_view to, std::string_view own = {}) const;

 private:
  const nlohmann::json& payload_;  // when the recipient's place cannot be found once
  bool split_ = false;
  std::string jsonBefore_, jsonAfter_, shownBefore_, shownAfter_;
};

struct NoticeRun {
  NoticeRun(model::Message m, base::Time cycle, int64_t countRead);

  model::Message message;        // Target as stored, once read (before its first send)
  const nlohmann::json payload;  // the stored template payload as an object, without recipient
  const SendTexts texts;         // of payload
  const base::Time cycle;        // the key of its ledger rows within the notice
  const int64_t countRead;       // the push count that an accepted delay send writes plus one
  // The run's thread's: whether some of its recipients have data of their own (read with each
  // chunk handed over); none until its first chunk.
  std::optional<bool> withData;
  // Set when the notice is cancelled (by this instance at once, by another at the run's next
  // renewal): its sends not made yet are not made.
  const std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  // The committer's, under its lock.
  std::atomic<int64_t> handed{0};  // sends handed over (made, held back or dropped)
  // Whether its accepted sends may stamp it: not while its cycle is not recorded whole.
  std::atomic<bool> stampable{true};
  int64_t answered = 0;    // of those, the ones done with
  bool fed = false;        // every send of the notice has been handed over
  bool unstamped = false;  // a send was accepted (or held back) since the last stamp
  bool stamped = false;    // stamped at least once by this run
  std::chrono::steady_clock::time_point lastStamp{};
  bool released = false;        // let go of (or ended without a hold)
  int inCommit = 0;             // batches with its marks being written
  bool releasePending = false;  // answered to its end; let go of once inCommit is 0
  bool held = false;            // its hold was taken

  // With [push] refusals = "classified": whether a send of it was answered otherwise than with
  // a refusal of the notice itself (until then its sends go one at a time), and that refusal
  // once one came (its sends not made yet are rejected with it; refusal is set before refused).
  std::atomic<bool> proven{false};
  std::atomic<bool> refused{false};
  ledger::SendResult refusal;
  std::atomic<int64_t> settled{0};  // sends the slots are done with (made, held back, dropped)
  bool hasRejected = false;         // the run's: recipients rejected in an earlier cycle
  // The run's: some of them recorded rejected (or unfollowed) in this cycle before their hand-over.
  bool closedBefore = false;
};

// One template message to make. It owns its share of the notice, so that it can go to another
// thread.
struct Send {
  std::shared_ptr<NoticeRun> notice;
  ledger::Key key;
  std::string to;
  int64_t rowID = 0;  // of its ledger row, when known
  // The recipient's own template payload, the notice's with its data merged in (see
  // notices/recipient_data.h); empty: the notice's.
  std::string payload{};
};

}  // namespace notice::push
