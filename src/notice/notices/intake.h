// Notice intake: a posted notice becomes a row of the table message whose content is the
// template payload the push runs send; rows posted at about the same time are written together
// (see Writer).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fwd.h"
#include "base/packed_strings.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/model/api.h"
#include "notice/model/model.h"
#include "notice/notices/writer.h"

namespace notice::notices {

class Types;

struct IntakeLimits {
  // The longest statement the intake writes: the database server's max_allowed_packet, with
  // room to spare (database::MaxStatement). A notice whose list does not fit a row of this
  // size is stored in chunks.
  size_t maxStatement = 8 << 20;
};

class Intake {
 public:
  using Limits = IntakeLimits;

  // db, log and types must outlive the intake.
  Intake(mysql::DB& db, base::log::Logger& log, Types& types, Limits limits = {})
      : log_(log), types_(types), limits_(limits), writer_(db, limits.maxStatement) {}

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

 private:
  // The rows of a notice: its row of message, and the chunks of a list too long for it.
  struct Row {
    model::Message message;
    std::vector<std::string> chunks;
  };
  struct Stored {
    std::string target;
    std::vector<std::string> chunks;
  };
  // The row of a notice, with the lines it logs, or why there is none.
  base::StatusOr<Row> newMessage(const model::MessageReq& req);
  // A notice's recipients as stored, with rest bytes of the row besides them: its target (a
  // JSON array, or null), or the chunks of a list longer than a row takes (see
  // recipients.h). A recipient too long for a chunk is refused.
  base::StatusOr<Stored> storedRecipients(const std::optional<base::PackedStrings>& target,
                                          size_t rest) const;

  base::log::Logger& log_;
  Types& types_;
  const Limits limits_;
  Writer writer_;
};

}  // namespace notice::notices
