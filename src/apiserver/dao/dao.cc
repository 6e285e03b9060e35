#include "apiserver/dao/dao.h"

#include <chrono>
#include <cstdint>

#include "pkg/log/log.h"

namespace apiserver::dao {

std::unique_ptr<Dao> New(const config::Config& conf) {
  if (!conf.DB) {
    pkg::log::Errorf("open database error: the configuration has no db table===");
    return nullptr;
  }
  const config::MySQLConfig& c = *conf.DB;
  auto fail = [&](std::string_view step, const platform::Error& err) {
    pkg::log::Errorf("%s error: %v===%s", step, err, platform::mysql::MaskPassword(c.DSN));
    return nullptr;
  };

  auto db = platform::mysql::DB::Open(c.DSN);
  if (db.err) return fail("open database", db.err);
  if (auto err = db.value->Ping()) return fail("ping database", err);

  db.value->SetMaxOpenConns(c.Active);
  db.value->SetMaxIdleConns(c.Idle);
  // Lifetimes are compared in the clock's nanoseconds, whose range ends after some 292 years:
  // anything longer (a "never" such as 9999999999) means no limit, as 0 or less does.
  constexpr int64_t kLongest = int64_t(1) << 33;  // about 272 years
  const bool limited = c.IdleTimeout > 0 && c.IdleTimeout < kLongest;
  db.value->SetConnMaxLifetime(std::chrono::seconds(limited ? c.IdleTimeout : 0));
  return std::make_unique<Dao>(Dao{db.value});
}

}  // namespace apiserver::dao
