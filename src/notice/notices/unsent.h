// Why the push jobs will never send a notice as it is stored. They select a notice through the
// type of its msg_type_id, by that type's remind type (1, 2 or 3; a delay or period type also
// needs a push_date they can read), and send it to the OpenIDs of its target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "notice/model/model.h"

namespace notice::notices {

// The reasons, each a sentence of plain ASCII without quotes (a Warning header carries them):
// type is the notice's type, none when no row has its msg_type_id; noRecipients, whether its
// target is null or an empty list. Empty: the jobs send it.
std::vector<std::string> NeverSent(int64_t msgTypeID, const model::MessageType* type,
                                   bool noRecipients);

}  // namespace notice::notices
