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
  // Seconds beyond any sensible lifetime would overflow the clock's range: no limit then.
  constexpr int64_t kLongest = int64_t(1) << 40;
  db.value->SetConnMaxLifetime(std::chrono::seconds(c.IdleTimeout < kLongest ? c.IdleTimeout : 0));
  return std::make_unique<Dao>(Dao{db.value});
}

}  // namespace apiserver::dao
