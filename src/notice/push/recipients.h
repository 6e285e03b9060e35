// A due notice's stored recipients, read once per run and one array text at a time (see
// notices/recipients.h): the target, and the chunks of a notice stored in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"
#include "notice/model/model.h"
#include "notice/push/store.h"

namespace notice::push {

// Reads the recipients of m in order, and calls each with every recipient and its position:
// from m.Target when the selection read it (withTarget), else from the target as stored,
// which m.Target is then set to. Whether there was a list (false: the target is null, or no
// JSON array; no recipient then).
base::StatusOr<bool> ReadRecipients(
    Store& store, model::Message& m, bool withTarget,
    const std::function<void(int64_t position, std::string&& openid)>& each);

}  // namespace notice::push
