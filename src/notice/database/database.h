// Opening the database: the pool that every store of the service runs its statements on.
#pragma once

#include <cstddef>
#include <memory>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/config/config.h"

namespace notice::database {

// Opens the pool named by conf's db table (DSN, then the limits Active, Idle and IdleTimeout
// in seconds) and checks that it answers. A failure is logged as one ERROR line naming the
// failed step, the error and the DSN with its password hidden, and returned.
base::StatusOr<std::unique_ptr<mysql::DB>> Open(const config::Config& conf, base::log::Logger& log);

// The longest statement the service writes on db: half the server's max_allowed_packet, so
// that a row and the statement around it fit with room to spare (4 MiB when it cannot be
// read).
size_t MaxStatement(mysql::DB& db);

}  // namespace notice::database
