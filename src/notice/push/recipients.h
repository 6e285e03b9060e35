// A due notice's stored recipients, read once per run (see notices/recipients.h): the target,
// and the chunks of a notice stored in chunks, kept as the texts they are stored as until the
// notice's recipients are recorded and handed over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "notice/model/model.h"
#include "notice/push/store.h"

namespace notice::push {

// The chunks of a notice's list too long for a row; none: the list is m.Target.
struct StoredList {
  std::vector<std::string> chunks;
};

// Reads the list of m: from m.Target when the selection read it (withTarget), else from the
// target as stored, which m.Target is then set to; and the chunks it names.
base::StatusOr<StoredList> ReadList(Store& store, model::Message& m, bool withTarget);

// Calls each with every recipient of the list of m, and its position, in order. Whether there
// was a list (false: the target is null, or no JSON array; no recipient then).
bool ForEachRecipient(const model::Message& m, const StoredList& list,
                      const std::function<void(int64_t position, std::string&& openid)>& each);

}  // namespace notice::push
