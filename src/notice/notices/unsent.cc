#include "notice/notices/unsent.h"

#include "notice/notices/due.h"

namespace notice::notices {

std::vector<std::string> NeverSent(int64_t msgTypeID, const model::MessageType* type,
                                   bool noRecipients) {
  std::vector<std::string> why;
  const std::string id = std::to_string(msgTypeID);
  if (!type) {
    why.push_back("msg_type_id " + id + " is the id of no notice type, so no push job sends it");
  } else if (std::optional<model::RemindType> remind = model::RemindTypeOf(type->RemindTypeID);
             !remind) {
    why.push_back("notice type " + id + " has remind_type_id " +
                  std::to_string(type->RemindTypeID) + ", which no push job sends");
  } else if (*remind != model::RemindType::kInstant && !type->PushDate.empty() &&
             !ParseDate(type->PushDate)) {
    why.push_back("notice type " + id +
                  " has a push_date that is not a date written YYYY-MM-DD, so its notices are "
                  "not sent");
  }
  if (noRecipients) why.push_back("its target names no recipient");
  return why;
}

}  // namespace notice::notices
