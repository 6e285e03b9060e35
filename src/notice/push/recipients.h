// A due notice's stored recipients, read once per run (see notices/recipients.h): the target,
// and the chunks of a notice stored in chunks, kept as the texts they are stored as until the
// notice's recipients are recorded and handed over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "notice/model/model.h"
#include "notice/push/store.h"

namespace notice::push {

// The chunks of a notice's list too long for a row; none: the list is m.Target. A notice to an
// audience ([followers]) has the list of its own instead, of audience recipients, read from the
// store a part at a time (ForEachMember).
struct StoredList {
  std::vector<std::string> chunks;
  std::optional<int64_t> audience;
};

// Reads the list of m: from m.Target when the selection read it (withTarget), else from the
// target as stored, which m.Target is then set to; and the chunks it names. With audiences
// (the store's mirror of the followers), the list of a notice to an audience is taken first
// when its first run has not taken it whole yet (see followers/audience.h).
base::StatusOr<StoredList> ReadList(Store& store, model::Message& m, bool withTarget,
                                    bool audiences = false);

// Calls each with the recipients of the list of the notice messageID to an audience, and their
// positions, in order, a part at a time, while it gives true.
base::Status ForEachMember(Store& store, int64_t messageID,
                           const std::function<bool(int64_t position, std::string&& openid)>& each);

// Calls each with every recipient of the list of m, and its position, in order. Whether there
// was a list (false: the target is null, or no JSON array; no recipient then).
bool ForEachRecipient(const model::Message& m, const StoredList& list,
                      const std::function<void(int64_t position, std::string&& openid)>& each);

}  // namespace notice::push
