// What the console reads from the database: the ledger's rows by day and state, the notices
// with their counts by state, a notice's rows, and the notice types. Read only; every value a
// statement parameter.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/model/model.h"

namespace notice::console {

// Ledger rows per state.
using StateCounts = std::map<std::string, int64_t>;

// A notice as the lists show it.
struct NoticeSummary {
  int64_t ID = 0;
  int64_t MsgTypeID = 0;
  std::string TypeName;  // empty when its type is gone
  base::Time CreatedAt;
  int64_t Status = 0;  // 0: cancelled (or never to be sent)
  StateCounts counts;  // its ledger rows, every cycle
  // Why no push job will send it as stored (notices::NeverSent); empty: they will.
  std::vector<std::string> NeverSent{};
  std::string APIKey{};  // the name of the API key it was posted with; empty: none
};

// A notice with what its page shows above its rows.
struct NoticeDetail {
  NoticeSummary summary;
  int64_t RemindTypeID = 0;
  std::string MsgContent;  // the template payload
  std::string Target;      // the recipients, JSON
  base::Time UpdateAt;
  std::vector<base::Time> cycles;  // its ledger's cycles, newest first
};

// A ledger row on a notice's page.
struct Recipient {
  int64_t Position = 0;
  model::Delivery row;
};

class Store {
 public:
  // db must outlive the store.
  explicit Store(mysql::DB& db) : db_(db) {}

  // The ledger rows recorded in each of the days that start at days (ascending local
  // midnights; the last day ends at end), by state: one map per day.
  base::StatusOr<std::vector<StateCounts>> RowsByDay(const std::vector<base::Time>& days,
                                                     const base::Time& end);
  // The latest limit notices, newest first; with a type, of that type only; with a state,
  // those with a ledger row in it only.
  base::StatusOr<std::vector<NoticeSummary>> Notices(std::optional<int64_t> type,
                                                     const std::string& state, int64_t limit);
  // The notices with pending recipients, newest first, their counts by state beside them.
  base::StatusOr<std::vector<NoticeSummary>> PendingNotices(int64_t limit);
  // One notice; none for an id of no notice.
  base::StatusOr<std::optional<NoticeDetail>> Notice(int64_t id);
  // A page of a notice's rows in one cycle, in recipient order.
  base::StatusOr<std::vector<Recipient>> Recipients(int64_t id, const base::Time& cycle,
                                                    int64_t offset, int64_t limit);
  // Every notice type, by id.
  base::StatusOr<std::vector<model::MessageType>> Types();

 private:
  // Fills the counts of notices.
  base::Status count(std::vector<NoticeSummary>& notices);

  mysql::DB& db_;
};

}  // namespace notice::console
