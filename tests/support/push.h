// In-memory parts for tests of the push runs, through the runs' seams: a store that gives what
// the test sets, keeps a ledger in memory and records what a run writes, a template sender that
// answers as scripted, and a trace that keeps the lines. Each may be called from the run's threads
// (the dispatcher's and the ledger's writer).
//
//   support::MemoryStore store;
//   store.SetDue({{notice}, {}, {}});
//   support::ScriptedSender sender;
//   sender.Script({support::Refused(R"({"errcode":40003,"errmsg":"invalid openid"})")});
//   support::RecordedTrace trace;
//   auto s = notice::push::RunWithoutLease(notice::push::kInstantJob, {store, sender, trace, {}},
//                                          now);
//   ... sender.Recipients(), store.Stamps(), store.Marks(), trace.ErrText() ...
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/status.h"
#include "notice/push/store.h"
#include "notice/push/trace.h"
#include "wx/account.h"

namespace support {

// The recipients that earlier runs left pending, as a test sets them: their notices and rows
// (counted: the row's cycle had an accepted send already).
struct PendingRecipient {
  notice::ledger::Key key;
  std::string OpenID;
  bool Counted = false;
};
struct Pending {
  std::vector<notice::model::Message> Messages;
  std::vector<PendingRecipient> Rows;
};

// A push::Store in memory: Due and PendingOf give what the test set, the ledger's rows live in
// a map, and every write is kept in the order it came.
class MemoryStore final : public notice::push::Store {
 public:
  struct Stamped {
    int64_t messageID = 0;
    notice::notices::Values values;
    size_t recorded = 0;  // the rows recorded when it was written
  };

  // What Due gives (at first: nothing due; each notice's Target is what Target gives, and the
  // selection itself comes without it, as the database's does) and the pending rows that
  // PendingOf finds (at first: none; an error: PendingOf gives it).
  void SetDue(notice::notices::Selection selection);
  void SetPending(base::StatusOr<Pending> pending);
  // The chunks of a notice stored in chunks (its Target: notices::ChunkedTarget).
  void SetChunks(int64_t messageID, std::vector<std::string> chunks);
  // The data of a notice's recipients that have some, by position (as stored: see
  // notices/recipient_data.h); and the error the reads of it give from now on (OK: none).
  void SetRecipientData(int64_t messageID, std::map<int64_t, std::string> data);
  void FailRecipientData(base::Status err);
  // The reads of recipients' data: how many positions each asked for.
  std::vector<size_t> RecipientDataReads() const;
  // The error every write gives from now on, writing nothing (times > 0: the next times writes
  // only), after the first skip writes; OK: the writes go through.
  void FailWrites(base::Status err, int times = -1, int skip = 0);
  // How long each commit takes, as a transaction would: delay, and every other one longer by
  // uneven (so that commits under way at once may end out of their order).
  void SetMarksDelay(std::chrono::milliseconds delay,
                     std::chrono::milliseconds uneven = std::chrono::milliseconds(0));

  std::vector<Stamped> Stamps() const;
  std::vector<notice::ledger::PendingRow> Recorded() const;
  std::vector<std::pair<int64_t, base::Time>> Superseded() const;
  std::vector<notice::ledger::Mark> Marks() const;
  // The commits, each with its marks.
  std::vector<size_t> Commits() const;
  // The state of a ledger row; empty for none. A row as a run left it.
  std::string StateOf(const notice::ledger::Key& key) const;
  void SetRow(const notice::ledger::Key& key, const std::string& openid, const std::string& state);
  // The RecordPending calls, each with its rows.
  std::vector<size_t> Records() const;

  // A cancel as this instance makes it: the runs holding the notice stop at once, and a hold
  // or a renewal finds it cancelled.
  void Cancel(int64_t messageID);
  // The notices whose pending rows CancelPending closed.
  std::set<int64_t> CancelledRows() const;
  // The notices held and let go of.
  std::vector<int64_t> Held() const;
  std::vector<int64_t> Released() const;
  // For each notice let go of, how many of its marks were committed by then.
  std::map<int64_t, size_t> MarkedWhenReleased() const;
  // What AcceptedSince reads from (at first: nothing), or the error it gives.
  void SetHistory(base::StatusOr<std::vector<notice::ledger::AcceptedSend>> history);
  // The recipients rejected for good: as a test sets them, and as runs recorded them.
  void SetRejections(std::vector<notice::ledger::Rejection> rejections);
  std::vector<notice::ledger::Rejection> Rejections() const;

  notice::notices::Selection Due(notice::model::RemindType type,
                                 std::chrono::system_clock::time_point now) override;
  base::StatusOr<std::vector<notice::push::Resumed>> PendingOf(
      notice::model::RemindType type) override;
  base::StatusOr<std::string> Target(int64_t messageID) override;
  base::StatusOr<std::optional<std::string>> RecipientChunk(int64_t messageID,
                                                            int64_t chunk) override;
  base::StatusOr<bool> HasRecipientData(int64_t messageID) override;
  base::StatusOr<std::vector<notice::notices::RecipientDataRow>> RecipientData(
      int64_t messageID, const std::vector<int64_t>& positions) override;
  base::StatusOr<bool> HasRows(int64_t messageID, const base::Time& cycle) override;
  base::StatusOr<bool> HasHandled(int64_t messageID, const base::Time& cycle) override;
  base::Status SupersedePending(int64_t messageID, const base::Time& cycle) override;
  base::Status RecordPending(std::vector<notice::ledger::PendingRow>& rows,
                             notice::ledger::Recording how) override;
  base::StatusOr<std::vector<notice::ledger::PendingRow>> PendingRows(int64_t messageID,
                                                                      const base::Time& cycle,
                                                                      int64_t after,
                                                                      int64_t limit) override;
  base::Status CancelPending(int64_t messageID) override;
  base::Status Commit(const notice::push::Batch& batch) override;
  // The history given by SetHistory, of the openids asked for and since since.
  base::StatusOr<std::vector<notice::ledger::AcceptedSend>> AcceptedSince(
      const std::vector<std::string>& openids, const base::Time& since) override;
  base::StatusOr<bool> HasRejected(int64_t messageID) override;
  base::StatusOr<std::vector<notice::ledger::Rejection>> Rejected(int64_t messageID, int64_t first,
                                                                  int64_t last) override;
  base::StatusOr<int64_t> RejectPending(int64_t messageID, const base::Time& cycle,
                                        const notice::ledger::SendResult& why) override;
  // Every pending row (the store keeps no remind types).
  base::StatusOr<int64_t> PendingCount(notice::model::RemindType type) override;
  base::StatusOr<bool> Hold(int64_t messageID, const std::string& owner,
                            std::shared_ptr<std::atomic<bool>> stopped) override;
  base::StatusOr<bool> Renew(int64_t messageID, const std::string& owner) override;
  base::Status Release(const notice::push::Released& notice, const std::string& owner) override;

 private:
  using RowKey = std::tuple<int64_t, int64_t, int64_t>;  // notice, cycle (us), position
  struct Row {
    std::string openid;
    std::string state;
    base::Time cycle;
  };
  static int64_t cycleKey(const base::Time& cycle);
  static RowKey keyOf(const notice::ledger::Key& key);
  // The error of the next write, if any, and the writes that still get it; call with mu_ held.
  base::Status failingLocked();

  mutable std::mutex mu_;
  notice::notices::Selection due_;
  base::Status pendingErr_;
  std::vector<notice::model::Message> pendingMessages_;
  std::set<std::pair<int64_t, int64_t>> counted_;  // notice, cycle (us)
  std::map<int64_t, std::string> targets_;
  std::map<int64_t, std::vector<std::string>> chunks_;
  std::map<int64_t, std::map<int64_t, std::string>> data_;
  base::Status dataErr_;
  std::vector<size_t> dataReads_;
  std::map<RowKey, Row> rows_;

  base::Status writeErr_;
  int failsLeft_ = -1;  // < 0: every write
  int skipLeft_ = 0;
  std::chrono::milliseconds marksDelay_{0}, marksUneven_{0};
  size_t commitsBegun_ = 0;
  std::map<int64_t, size_t> markedOf_, markedWhenReleased_;
  std::vector<Stamped> stamps_;
  std::vector<notice::ledger::PendingRow> recorded_;
  std::vector<std::pair<int64_t, base::Time>> superseded_;
  std::vector<notice::ledger::Mark> marks_;
  std::vector<size_t> commits_;
  std::vector<size_t> records_;
  std::set<int64_t> cancelled_;
  std::set<int64_t> cancelledRows_;  // notices whose rows CancelPending closed
  std::multimap<int64_t, std::weak_ptr<std::atomic<bool>>> stops_;
  std::vector<int64_t> held_, released_;
  base::StatusOr<std::vector<notice::ledger::AcceptedSend>> history_ =
      std::vector<notice::ledger::AcceptedSend>{};
  std::map<std::pair<int64_t, int64_t>, notice::ledger::Rejection> rejections_;  // notice, place
};

// One answer of the ScriptedSender.
struct SenderAnswer {
  // Accepted: the body is the platform's {"errcode":0,"errmsg":"ok","msgid":N}, N fresh.
  bool accepted = true;
  // Refused: the body and the error, as the account client gives them.
  std::string body{};
  base::Status err{};
  std::chrono::milliseconds delay{0};  // answered this long after the send came
  bool held = false;                   // answered only once the test calls Release()
  int status = 200;                    // the HTTP status; 0: no answer came
  bool unanswered = false;             // the call failed (no answer came)
};

SenderAnswer Accepted(std::chrono::milliseconds delay = {});
// A refusal whose error is the body, as the account client gives an errcode other than 0.
SenderAnswer Refused(std::string body);

// A wx::TemplateSender that answers as scripted and records each payload and how many sends
// were in flight at most.
class ScriptedSender final : public wx::TemplateSender {
 public:
  // The next sends get the queued answers in turn, then dflt each.
  void Script(std::vector<SenderAnswer> queue, SenderAnswer dflt = {});
  // From now on, every send to the recipient to (its "touser") gets answer, before the script.
  void AnswerFor(std::string to, SenderAnswer answer);
  // From now on, a send that comes while more than n are in flight (itself included) is
  // answered busy at once, as a platform that stands n sends at a time (0: never).
  void BusyAbove(size_t n, std::string body = R"({"errcode":-1,"errmsg":"system error"})");
  // Lets every held answer go, the waiting ones and those to come.
  void Release();
  // Called as each send comes, before it is answered (outside the sender's lock).
  void OnSend(std::function<void()> seen);
  // Wait (at most 10 seconds) until n sends have come, or n are in flight; false if not.
  bool AwaitSends(size_t n);
  bool AwaitInFlight(size_t n);

  // The payloads in the order they came, and their recipients (touser).
  std::vector<std::string> Payloads() const;
  std::vector<std::string> Recipients() const;
  size_t InFlight() const;
  size_t MaxInFlight() const;

  wx::Answer MsgTemplate(std::string_view payload) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SenderAnswer> queue_;
  size_t next_ = 0;
  SenderAnswer default_;
  bool released_ = false;
  int64_t msgID_ = 1000;
  std::vector<std::string> payloads_;
  size_t inFlight_ = 0, maxInFlight_ = 0;
  std::function<void()> seen_;
  size_t busyAbove_ = 0;
  std::string busyBody_;
  std::map<std::string, SenderAnswer> byRecipient_;
};

// A push::Trace that keeps the lines, each write as one entry without its final line break;
// standard error's without the stamp that StdTrace adds.
class RecordedTrace final : public notice::push::Trace {
 public:
  std::vector<std::string> OutLines() const;
  std::vector<std::string> ErrLines() const;
  // Standard error as it reads without the stamps: each entry and a line break.
  std::string ErrText() const;

 protected:
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> out_, err_;
};

}  // namespace support
