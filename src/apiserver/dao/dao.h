// Opening the database: the pool that every service operation runs on.
#pragma once

#include <memory>

#include "apiserver/config/config.h"
#include "pkg/log/log.h"
#include "platform/base/status.h"
#include "platform/mysql/mysql.h"

namespace apiserver::dao {

struct Dao {
  std::unique_ptr<platform::mysql::DB> DB;
};

// Opens the pool named by conf's db table (DSN, then the limits Active, Idle and IdleTimeout
// in seconds) and checks that it answers. A failure is logged as one ERROR line naming the
// failed step, the error and the DSN with its password hidden, and returned.
platform::StatusOr<Dao> New(const config::Config& conf, pkg::log::Logger& log);

}  // namespace apiserver::dao
