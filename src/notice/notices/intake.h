// Notice intake: a posted notice becomes a row of the table message whose content is the
// template payload the push runs send; rows posted at about the same time are written together
// (see Writer). A list of recipients too long for a row goes to message_recipient in chunks
// (see recipients.h), and the data of recipients that have their own to
// message_recipient_data (see recipient_data.h), in the transaction of the notice's row.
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
#include "notice/notices/recipient_data.h"
#include "notice/notices/writer.h"

namespace notice::notices {

class Types;

// What came with a notice beyond its record: the members of the body kept apart, and the name
// of the API key it was posted with (empty without keys).
struct Posted {
  model::MessageExtras extras{};
  std::string apiKey{};
};

struct IntakeLimits {
  // The longest statement the intake writes: the database server's max_allowed_packet, with
  // room to spare (database::MaxStatement). A notice whose list does not fit a row of this
  // size is stored in chunks.
  size_t maxStatement = 8 << 20;
  // With [followers]: a notice may name an audience of the followers in place of its target
  // (see audience.h); without, "audience" is not read.
  bool audiences = false;
  std::vector<int64_t> tags{};  // the tags an audience may name ([followers] tags)
};

class Intake {
 public:
  using Limits = IntakeLimits;

  // The most bytes of a notice's metadata, as written in the body.
  static constexpr size_t kMaxMetadata = 4096;

  // db, log and types must outlive the intake.
  Intake(mysql::DB& db, base::log::Logger& log, Types& types, Limits limits = {})
      : log_(log), types_(types), limits_(limits), writer_(db, limits.maxStatement) {}

  // Stores a notice. Its row is written together with those of the notices posted meanwhile
  // (see Writer); done is called once: at once when the notice is refused before it is
  // written (an unknown type), else on the writer's thread once its row is committed or has
  // failed. With posted, the metadata (a JSON object of at most kMaxMetadata bytes, else the
  // notice is refused) and the key's name are stored beside the notice, in its transaction;
  // so are the recipients' own data when the notice names its recipients with "recipients"
  // in place of "target" (see ReadRecipients). With audiences, "audience" in place of "target"
  // stores the audience as the notice's target.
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
  // A notice as it is to be stored: its row, what its caller gave, the chunks of a list too
  // long for the row, its recipients' own data, and why no job will send it (none: it will be
  // sent).
  struct New {
    model::Message row;
    model::Caller caller;
    std::vector<std::string> chunks;
    RecipientData data;
    std::vector<std::string> neverSent;
    std::optional<int64_t> audienceTag;  // a notice to an audience: its tag (0: all)
  };
  struct Stored {
    std::string target;
    std::vector<std::string> chunks;
  };
  // The rows of a notice, with the lines it logs, or why there are none.
  base::StatusOr<New> newMessage(const model::MessageReq& req, const Posted& posted);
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
