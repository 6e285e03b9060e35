// The notice store: notice types and notices in the tables message_type and message, their
// registration through the API, and the push runs' selection of due notices and stamping of
// sent ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/fwd.h"
#include "base/status.h"
#include "base/time.h"
#include "mysql/fwd.h"
#include "notice/model/api.h"
#include "notice/model/model.h"
#include "notice/notices/writer.h"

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
  // Delay and period types passed over for their push_date, once each, in the order met.
  std::vector<UnsendableType> Unsendable;
};

// The columns an accepted send sets in a notice's row.
using Value = std::variant<int64_t, base::Time>;
using Values = std::map<std::string, Value>;

class Notices {
 public:
  // db and log must outlive the store.
  Notices(mysql::DB& db, base::log::Logger& log) : db_(db), log_(log), writer_(db) {}

  // Types read from the table are answered from memory for this long: types are only ever
  // added, and a type registered here is listed at once; one registered through another
  // instance is listed within this time (a lookup by id that finds no type is not kept).
  static constexpr std::chrono::seconds kTypesKeptFor{1};

  // Registration, and the lookup of types (which logs its traces).
  base::StatusOr<model::MessageType> InsertMessageType(const model::MessageTypeReq& req);
  // One type by id, or every type for id 0; every failure to read looks like a type that does
  // not exist: none.
  std::optional<std::vector<model::MessageType>> QueryMsgType(int64_t id);
  // Stores a notice. Its row is written together with those of the notices posted meanwhile
  // (see Writer); done is called once: at once when the notice is refused before it is
  // written (an unknown type), else on the writer's thread once its row is committed or has
  // failed.
  using Added = std::function<void(base::StatusOr<model::MessageResp>)>;
  void InsertMessage(const model::MessageReq& req, Added done);
  // The same, waiting for the answer.
  base::StatusOr<model::MessageResp> InsertMessage(const model::MessageReq& req);
  // Writes and answers the notices handed over to the writer; those stored later are written
  // on their caller's thread. Call before what the answers reach goes away.
  void StopWriting() { writer_.Stop(); }

  // The due notices of a remind type, in id order for delay and period notices; now is the
  // run's time, whose local date decides which delay and period notices are due (instant
  // notices are due by the database's clock).
  Selection Due(model::RemindType type, std::chrono::system_clock::time_point now);
  // The active notices of a remind type that have pending ledger rows, read as Due reads them
  // (delay and period notices with their effective limit), in id order.
  base::StatusOr<std::vector<model::Message>> WithPendingRecipients(model::RemindType type);
  // Sets columns of the notice id, of remindType 1, 2 or 3 (any other changes no row); the
  // columns go in byte order of their names.
  base::Status UpdateMessage(int64_t remindType, int64_t id, const Values& values);

  // What cancelling a notice found: whether it was active until then, and its recipients.
  struct Cancelled {
    bool wasActive = false;
    int64_t recipients = 0;  // the strings of its target
  };
  // Sets the notice's status to 0, so that no job selects it again; NotFound ("id: no notice
  // has the id N") for an id of no notice.
  base::StatusOr<Cancelled> Cancel(int64_t id);
  // Whether the notice's status is 0 (cancelled, or never to be sent), or it is gone.
  base::StatusOr<bool> IsCancelled(int64_t id);

 private:
  using Steady = std::chrono::steady_clock;
  struct KeptType {
    model::MessageType type;
    Steady::time_point readAt;
  };
  // The types read or registered in the last kTypesKeptFor.
  std::optional<model::MessageType> keptType(int64_t id);
  std::optional<std::vector<model::MessageType>> keptListing();
  void keep(const model::MessageType& t);
  // A listing read after listingEpoch gave epoch; kept unless a type was registered since.
  void keepListing(const std::vector<model::MessageType>& types, uint64_t epoch);
  uint64_t listingEpoch();
  void forgetListing();

  // The row of a notice, with the lines it logs, or why there is none.
  base::StatusOr<model::Message> newMessage(const model::MessageReq& req);

  mysql::DB& db_;
  base::log::Logger& log_;
  Writer writer_;

  std::mutex typesMu_;
  std::unordered_map<int64_t, KeptType> types_;  // by id: as many as the table holds
  std::vector<model::MessageType> listing_;      // every type, when listedAt_ is set
  uint64_t listingEpoch_ = 0;                    // types registered here so far
  std::optional<Steady::time_point> listedAt_;
};

}  // namespace notice::notices
