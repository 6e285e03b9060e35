// Notice intake: a posted notice becomes a row of the table message whose content is the
// template payload the push runs send; rows posted at about the same time are written together
// (see Writer).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/model/api.h"
#include "notice/model/model.h"
#include "notice/notices/writer.h"

namespace notice::notices {

class Types;

// What came with a notice beyond its record: the members of the body kept apart, and the name
// of the API key it was posted with (empty without keys).
struct Posted {
  model::MessageExtras extras{};
  std::string apiKey{};
};

class Intake {
 public:
  // The most bytes of a notice's metadata, as written in the body.
  static constexpr size_t kMaxMetadata = 4096;

  // db, log and types must outlive the intake.
  Intake(mysql::DB& db, base::log::Logger& log, Types& types)
      : log_(log), types_(types), writer_(db) {}

  // Stores a notice. Its row is written together with those of the notices posted meanwhile
  // (see Writer); done is called once: at once when the notice is refused before it is
  // written (an unknown type), else on the writer's thread once its row is committed or has
  // failed. With posted, the metadata (a JSON object of at most kMaxMetadata bytes, else the
  // notice is refused) and the key's name are stored beside the notice, in its transaction.
  // The answer says when no push job will send the notice as stored (MessageResp::NeverSent).
  using Added = std::function<void(base::StatusOr<model::MessageResp>)>;
  void InsertMessage(const model::MessageReq& req, const Posted& posted, Added done);
  void InsertMessage(const model::MessageReq& req, Added done) {
    InsertMessage(req, Posted{}, std::move(done));
  }
  // The same, waiting for the answer.
  base::StatusOr<model::MessageResp> InsertMessage(const model::MessageReq& req,
                                                   const Posted& posted = {});
  // Writes and answers the notices handed over to the writer; those stored later are written
  // on their caller's thread. Call before what the answers reach goes away.
  void StopWriting() { writer_.Stop(); }

 private:
  // A notice as it is to be stored.
  struct New {
    model::Message row;
    model::Caller caller;
    std::vector<std::string> neverSent;
  };
  // The rows of a notice, with the lines it logs, or why there are none.
  base::StatusOr<New> newMessage(const model::MessageReq& req, const Posted& posted);

  base::log::Logger& log_;
  Types& types_;
  Writer writer_;
};

}  // namespace notice::notices
