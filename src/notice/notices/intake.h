// Notice intake: a posted notice becomes a row of the table message whose content is the
// template payload the push runs send; rows posted at about the same time are written together
// (see Writer).
#pragma once

#include <functional>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/model/api.h"
#include "notice/model/model.h"
#include "notice/notices/writer.h"

namespace notice::notices {

class Types;

class Intake {
 public:
  // db, log and types must outlive the intake.
  Intake(mysql::DB& db, base::log::Logger& log, Types& types)
      : log_(log), types_(types), writer_(db) {}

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
  // The row of a notice, with the lines it logs, or why there is none.
  base::StatusOr<model::Message> newMessage(const model::MessageReq& req);

  base::log::Logger& log_;
  Types& types_;
  Writer writer_;
};

}  // namespace notice::notices
