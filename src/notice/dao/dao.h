// Opening the database: the pool that every service operation runs on.
#pragma once

#include <memory>

#include "base/log/log.h"
#include "base/status.h"
#include "mysql/mysql.h"
#include "notice/config/config.h"

namespace notice::dao {

struct Dao {
  std::unique_ptr<mysql::DB> DB;
};

// Opens the pool named by conf's db table (DSN, then the limits Active, Idle and IdleTimeout
// in seconds) and checks that it answers. A failure is logged as one ERROR line naming the
// failed step, the error and the DSN with its password hidden, and returned.
base::StatusOr<Dao> New(const config::Config& conf, base::log::Logger& log);

}  // namespace notice::dao
