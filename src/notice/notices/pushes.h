// Notices as the push runs see them: the selection of the due ones, their stamps after a send,
// and their cancelling (status 0: no job selects them again).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/model/model.h"
#include "notice/notices/recipient_data.h"

namespace mysql {
class Tx;
}
namespace notice::ledger {
class Sending;
}

namespace notice::notices {

// A notice type whose notices cannot be sent: its push_date is neither empty nor a date.
struct UnsendableType {
  int64_t TypeID = 0;
  std::string PushDate;
};

// The due notices of a remind type beside the error met while reading them: a row whose value
// cannot be read is kept, and the first such error comes with the rows.
struct [[nodiscard]] Selection {
  std::vector<model::Message> Messages;
  base::Status Err;
  // Whether the messages carry their targets (the instant selection reads them); else each
  // is read when the run reaches it.
  bool WithTargets = false;
  // Delay and period types passed over for their push_date, once each, in the order met.
  std::vector<UnsendableType> Unsendable;
};

// The columns an accepted send sets in a notice's row.
using Value = std::variant<int64_t, base::Time>;
using Values = std::map<std::string, Value>;

class Pushes {
 public:
  // db must outlive the store.
  explicit Pushes(mysql::DB& db) : db_(db) {}

  // The due notices of a remind type, in id order for delay and period notices; now is the
  // run's time, whose local date decides which delay and period notices are due (instant
  // notices are due by the database's clock). Delay and period notices come without their
  // targets: a run reads those one notice at a time.
  Selection Due(model::RemindType type, std::chrono::system_clock::time_point now);
  // The active notices of a remind type that have pending ledger rows, read as Due reads them
  // (delay and period notices with their effective limit), in id order.
  base::StatusOr<std::vector<model::Message>> WithPendingRecipients(model::RemindType type);
  // A notice's target as stored ("null" for a notice gone since), and a chunk of the
  // recipients of a notice stored in chunks (none past the last); see recipients.h.
  base::StatusOr<std::string> Target(int64_t id);
  base::StatusOr<std::optional<std::string>> RecipientChunk(int64_t id, int64_t chunk);
  // Whether any recipient of the notice id has data of its own, and the data of those of the
  // positions that have some (see recipient_data.h), in position order.
  base::StatusOr<bool> HasRecipientData(int64_t id);
  base::StatusOr<std::vector<RecipientDataRow>> RecipientData(
      int64_t id, const std::vector<int64_t>& positions);
  // Sets columns of the notice id, of remindType 1, 2 or 3 (any other changes no row); the
  // columns go in byte order of their names. Through the pool, or in a transaction.
  base::Status UpdateMessage(int64_t remindType, int64_t id, const Values& values);
  base::Status UpdateMessage(mysql::Tx& tx, int64_t remindType, int64_t id, const Values& values);

  // What cancelling a notice found: whether it was active until then, and its recipients.
  struct Cancelled {
    bool wasActive = false;
    int64_t recipients = 0;  // see RecipientCount
  };
  // Sets the notice's status to 0, so that no job selects it again, and marks it cancelled for
  // the runs sending it (sending), in one transaction; NotFound ("id: no notice has the id N")
  // for an id of no notice.
  base::StatusOr<Cancelled> Cancel(int64_t id, ledger::Sending& sending);

 private:
  mysql::DB& db_;
};

}  // namespace notice::notices
