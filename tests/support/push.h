// In-memory parts for tests of the push runs, through the runs' seams: a store that gives what
// the test sets and records what a run writes, a template sender that answers as scripted, and
// a trace that keeps the lines. Each may be called from the run's threads (the dispatcher's and
// the ledger's writer).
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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "notice/push/store.h"
#include "notice/push/trace.h"
#include "wx/account.h"

namespace support {

// A push::Store of recording fakes: Due and PendingOf give what the test set; the writes are
// kept in the order they came.
class MemoryStore final : public notice::push::Store {
 public:
  struct Stamped {
    int64_t messageID = 0;
    notice::notices::Values values;
  };

  // What Due gives (at first: nothing due) and PendingOf gives (at first: nothing pending).
  void SetDue(notice::notices::Selection selection);
  void SetPending(base::StatusOr<notice::push::Pending> pending);
  // The error every write gives from now on, writing nothing (times > 0: the next times writes
  // only); OK: the writes go through.
  void FailWrites(base::Status err, int times = -1);
  // How long each RecordMarks takes, as a statement would.
  void SetMarksDelay(std::chrono::milliseconds delay);

  std::vector<Stamped> Stamps() const;
  std::vector<notice::ledger::PendingRow> Recorded() const;
  std::vector<std::pair<int64_t, base::Time>> Superseded() const;
  std::vector<notice::ledger::Mark> Marks() const;

  notice::notices::Selection Due(notice::model::RemindType type,
                                 std::chrono::system_clock::time_point now) override;
  base::StatusOr<notice::push::Pending> PendingOf(notice::model::RemindType type) override;
  base::Status Stamp(const notice::model::Message& m,
                     const notice::notices::Values& values) override;
  base::Status RecordPending(const std::vector<notice::ledger::PendingRow>& rows) override;
  base::Status SupersedePending(int64_t messageID, const base::Time& cycle) override;
  base::Status RecordMarks(const std::vector<notice::ledger::Mark>& marks) override;
  // The history given by SetHistory, of the openids asked for and since since.
  base::StatusOr<std::vector<notice::ledger::AcceptedSend>> AcceptedSince(
      const std::vector<std::string>& openids, const base::Time& since) override;
  // Whether Cancel named the notice.
  base::StatusOr<bool> IsCancelled(int64_t messageID) override;
  // Marks the notice's recorded rows cancelled, as the ledger would.
  base::Status CancelPending(int64_t messageID) override;
  void Cancel(int64_t messageID);
  std::set<int64_t> CancelledRows() const;
  // What AcceptedSince reads from (at first: nothing), or the error it gives.
  void SetHistory(base::StatusOr<std::vector<notice::ledger::AcceptedSend>> history);

 private:
  mutable std::mutex mu_;
  notice::notices::Selection due_;
  base::StatusOr<notice::push::Pending> pending_ = notice::push::Pending{};
  // The error of the next write, if any, and the writes that still get it; call with mu_ held.
  base::Status failingLocked();

  base::Status writeErr_;
  int failsLeft_ = -1;  // < 0: every write
  std::chrono::milliseconds marksDelay_{0};
  std::vector<Stamped> stamps_;
  std::vector<notice::ledger::PendingRow> recorded_;
  std::vector<std::pair<int64_t, base::Time>> superseded_;
  std::vector<notice::ledger::Mark> marks_;
  std::set<int64_t> cancelled_;
  std::set<int64_t> cancelledRows_;  // notices whose rows CancelPending closed
  base::StatusOr<std::vector<notice::ledger::AcceptedSend>> history_ =
      std::vector<notice::ledger::AcceptedSend>{};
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
  // Lets every held answer go, the waiting ones and those to come.
  void Release();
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
