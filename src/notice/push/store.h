// What a push run reads and writes in the database, behind an interface so that the runs'
// logic (reading, dispatch, stop rules, lines) is tested in memory; DatabaseStore is the real one.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/followers/audience.h"
#include "notice/fwd.h"
#include "notice/ledger/ledger.h"
#include "notice/ledger/rejected.h"
#include "notice/model/model.h"
#include "notice/notices/audience.h"
#include "notice/notices/pushes.h"

namespace notice::followers {
class Mirror;
}

namespace notice::push {

// A cycle that runs left pending (killed, the machine lost, the quota), with its notice as the
// job's selection reads it.
struct Resumed {
  model::Message message;
  base::Time cycle;
  bool counted = false;  // a send of the cycle was accepted (or held back) before
};

// A stamp of a notice's row: its remind type, id and columns (see StampValues).
struct StampRow {
  int64_t RemindTypeID = 0;
  int64_t ID = 0;
  notices::Values values;
};

// A notice a run lets go of (see ledger::Sending), with the flag a cancel sets.
struct Released {
  int64_t messageID = 0;
  std::shared_ptr<std::atomic<bool>> stopped;
};

// What one commit of a run writes: the marks of the sends answered at about the same time, the
// stamps of their notices, and the notices sent to their end.
struct Batch {
  std::vector<ledger::Mark> marks;
  // The recipients of those marks refused for good (see ledger::Rejections).
  std::vector<ledger::Rejection> rejections;
  std::vector<StampRow> stamps;
  std::vector<Released> released;
  std::string owner;  // of the released notices: the run's
};

class Store {
 public:
  virtual ~Store() = default;

  // The due notices of a remind type at the run's time, without their recipients (see
  // notices::Pushes::Due).
  virtual notices::Selection Due(model::RemindType type,
                                 std::chrono::system_clock::time_point now) = 0;
  // The pending cycles of the active notices of a remind type, by notice and cycle.
  virtual base::StatusOr<std::vector<Resumed>> PendingOf(model::RemindType type) = 0;
  // A notice's stored recipients: its target, and the chunks of one stored in chunks.
  virtual base::StatusOr<std::string> Target(int64_t messageID) = 0;
  virtual base::StatusOr<std::optional<std::string>> RecipientChunk(int64_t messageID,
                                                                    int64_t chunk) = 0;
  // Whether recipients of a notice have data of their own, and the data of those of the
  // positions that have some (see notices/recipient_data.h).
  virtual base::StatusOr<bool> HasRecipientData(int64_t messageID) = 0;
  virtual base::StatusOr<std::vector<notices::RecipientDataRow>> RecipientData(
      int64_t messageID, const std::vector<int64_t>& positions) = 0;

  // The ledger (see ledger::Deliveries).
  virtual base::StatusOr<bool> HasRows(int64_t messageID, const base::Time& cycle) = 0;
  virtual base::StatusOr<bool> HasHandled(int64_t messageID, const base::Time& cycle) = 0;
  virtual base::Status SupersedePending(int64_t messageID, const base::Time& cycle) = 0;
  // Rows recorded new are given their ids (see ledger::Deliveries::RecordPending).
  virtual base::Status RecordPending(std::vector<ledger::PendingRow>& rows,
                                     ledger::Recording how) = 0;
  virtual base::StatusOr<std::vector<ledger::PendingRow>> PendingRows(int64_t messageID,
                                                                      const base::Time& cycle,
                                                                      int64_t after,
                                                                      int64_t limit) = 0;
  // Closes the notice's pending rows as cancelled.
  virtual base::Status CancelPending(int64_t messageID) = 0;
  // Writes a batch: its marks and rejections, then its stamps, then its notices let go of. A
  // batch that failed may have been written in part, and is safe to write again.
  virtual base::Status Commit(const Batch& batch) = 0;
  // The sends accepted for openids since since, for the sending controls.
  virtual base::StatusOr<std::vector<ledger::AcceptedSend>> AcceptedSince(
      const std::vector<std::string>& openids, const base::Time& since) = 0;

  // The recipients refused for good (see ledger::Rejections): whether a notice has any, those
  // from the position first to last; and the pending rows of a notice's cycle closed as
  // rejected with why (the notice itself was refused), the rows closed.
  virtual base::StatusOr<bool> HasRejected(int64_t messageID) = 0;
  virtual base::StatusOr<std::vector<ledger::Rejection>> Rejected(int64_t messageID, int64_t first,
                                                                  int64_t last) = 0;
  virtual base::StatusOr<int64_t> RejectPending(int64_t messageID, const base::Time& cycle,
                                                const ledger::SendResult& why) = 0;
  // The pending rows of the active notices of a remind type.
  virtual base::StatusOr<int64_t> PendingCount(model::RemindType type) = 0;

  // The run's hold on a notice it sends (see ledger::Sending): false when it is cancelled.
  virtual base::StatusOr<bool> Hold(int64_t messageID, const std::string& owner,
                                    std::shared_ptr<std::atomic<bool>> stopped) = 0;
  virtual base::StatusOr<bool> Renew(int64_t messageID, const std::string& owner) = 0;
  // Lets go of a notice outside a batch (the run ended before its last sends were committed).
  virtual base::Status Release(const Released& notice, const std::string& owner) = 0;

  // The mirror of the followers ([followers]): whether the store has it (without it, none of
  // the following is called); of openids, those it holds as left; the list of a notice to an
  // audience taken whole, its size (see followers/audience.h); and up to limit recipients of
  // the list after the position after.
  virtual bool Mirrored() const { return false; }
  virtual base::StatusOr<std::set<std::string>> WhoLeft(
      const std::vector<std::string>& /*openids*/) {
    return std::set<std::string>();
  }
  virtual base::StatusOr<int64_t> TakeAudience(int64_t /*messageID*/,
                                               const notices::Audience& /*a*/) {
    return base::UnavailableError("no mirror of the followers: [followers] is off");
  }
  virtual base::StatusOr<std::vector<followers::Member>> AudienceMembers(int64_t /*messageID*/,
                                                                         int64_t /*after*/,
                                                                         int64_t /*limit*/) {
    return base::UnavailableError("no mirror of the followers: [followers] is off");
  }
};

// The store on the service's database: the notices, the delivery ledger and the sending
// markers on db, all of which must outlive it.
class DatabaseStore : public Store {
 public:
  // With the mirror of the followers and the audiences' lists (both or neither; [followers]),
  // a send answered 43004 marks its recipient left in the mirror as its mark is committed.
  DatabaseStore(mysql::DB& db, notices::Pushes& notices, ledger::Deliveries& deliveries,
                ledger::Sending& sending, followers::Mirror* mirror = nullptr,
                followers::AudienceLists* audiences = nullptr)
      : db_(db),
        notices_(notices),
        deliveries_(deliveries),
        sending_(sending),
        rejections_(db),
        mirror_(mirror),
        audiences_(audiences) {}

  notices::Selection Due(model::RemindType type,
                         std::chrono::system_clock::time_point now) override;
  base::StatusOr<std::vector<Resumed>> PendingOf(model::RemindType type) override;
  base::StatusOr<std::string> Target(int64_t messageID) override;
  base::StatusOr<std::optional<std::string>> RecipientChunk(int64_t messageID,
                                                            int64_t chunk) override;
  base::StatusOr<bool> HasRecipientData(int64_t messageID) override;
  base::StatusOr<std::vector<notices::RecipientDataRow>> RecipientData(
      int64_t messageID, const std::vector<int64_t>& positions) override;
  base::StatusOr<bool> HasRows(int64_t messageID, const base::Time& cycle) override;
  base::StatusOr<bool> HasHandled(int64_t messageID, const base::Time& cycle) override;
  base::Status SupersedePending(int64_t messageID, const base::Time& cycle) override;
  base::Status RecordPending(std::vector<ledger::PendingRow>& rows, ledger::Recording how) override;
  base::StatusOr<std::vector<ledger::PendingRow>> PendingRows(int64_t messageID,
                                                              const base::Time& cycle,
                                                              int64_t after,
                                                              int64_t limit) override;
  base::Status CancelPending(int64_t messageID) override;
  base::Status Commit(const Batch& batch) override;
  base::StatusOr<std::vector<ledger::AcceptedSend>> AcceptedSince(
      const std::vector<std::string>& openids, const base::Time& since) override;
  base::StatusOr<bool> HasRejected(int64_t messageID) override;
  base::StatusOr<std::vector<ledger::Rejection>> Rejected(int64_t messageID, int64_t first,
                                                          int64_t last) override;
  base::StatusOr<int64_t> RejectPending(int64_t messageID, const base::Time& cycle,
                                        const ledger::SendResult& why) override;
  base::StatusOr<int64_t> PendingCount(model::RemindType type) override;
  base::StatusOr<bool> Hold(int64_t messageID, const std::string& owner,
                            std::shared_ptr<std::atomic<bool>> stopped) override;
  base::StatusOr<bool> Renew(int64_t messageID, const std::string& owner) override;
  base::Status Release(const Released& notice, const std::string& owner) override;
  bool Mirrored() const override { return mirror_ && audiences_; }
  base::StatusOr<std::set<std::string>> WhoLeft(const std::vector<std::string>& openids) override;
  base::StatusOr<int64_t> TakeAudience(int64_t messageID, const notices::Audience& a) override;
  base::StatusOr<std::vector<followers::Member>> AudienceMembers(int64_t messageID, int64_t after,
                                                                 int64_t limit) override;

 private:
  mysql::DB& db_;
  notices::Pushes& notices_;
  ledger::Deliveries& deliveries_;
  ledger::Sending& sending_;
  ledger::Rejections rejections_;
  followers::Mirror* const mirror_;
  followers::AudienceLists* const audiences_;
};

}  // namespace notice::push
