// The recipients that the platform refused for good, by notice ([push] refusals =
// "classified"; table delivery_rejected): a recipient refused as one that cannot get the
// account's messages (40003, 43004, 43019) is recorded once per notice, so that the notice's
// later cycles record it rejected from the start and never send to it again. A run reads the
// rejected recipients of a notice a chunk of positions at a time, over the table's key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/ledger/ledger.h"

namespace notice::ledger {

// A recipient of a notice, rejected: its place in the notice's target and the refusal.
struct Rejection {
  int64_t MessageID = 0;
  int64_t Position = 0;
  std::string OpenID;
  int64_t Errcode = 0;
  std::string Errmsg;
};

class Rejections {
 public:
  // db must outlive the rejections.
  explicit Rejections(mysql::DB& db) : db_(db) {}

  // Records rejections; a recipient rejected before keeps its first one.
  base::Status Record(const std::vector<Rejection>& rejections);
  // Whether the notice has a rejected recipient at all.
  base::StatusOr<bool> Any(int64_t messageID);
  // The notice's rejected recipients whose positions lie from first to last, in order.
  base::StatusOr<std::vector<Rejection>> Between(int64_t messageID, int64_t first, int64_t last);
  // Closes the pending rows of a notice's cycle as rejected with why (the notice itself was
  // refused); the rows closed.
  base::StatusOr<int64_t> ClosePending(int64_t messageID, const base::Time& cycle,
                                       const SendResult& why);

 private:
  mysql::DB& db_;
};

}  // namespace notice::ledger
