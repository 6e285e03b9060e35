/*
 * Wires the service's parts in two layers: ServiceParts holds the log, the HTTP client and the
 * account client, and Open lends them to a Stores that owns one database pool. Stores keeps
 * references to what it was lent, so it must be destroyed before its ServiceParts. ServiceTest
 * meets this by declaring parts ahead of service.
 */
#include "support/service.h"

#include <stdexcept>

#include "support/testdb.h"
#include "support/wx_sample.h"

namespace support {

// Members are initialised in the header's order, not this list's. db must stay first, since the
// stores are built from *db, and it is then destroyed last. Likewise types precedes intake, and
// store precedes push.
Stores::Stores(std::unique_ptr<mysql::DB> pool, wx::Account& account, web::Client& http,
               base::log::Logger& log, const notice::config::WXConfig& wx,
               const notice::config::PushConfig& pushConfig)
    : db(std::move(pool)),
      types(*db, log),
      intake(*db, log, types),
      pushes(*db),
      deliveries(*db),
      reports(*db),
      sending(*db, std::chrono::seconds(wx.Timeout)),
      keys(*db),
      users(*db),
      seen(*db),
      callbacks({account, users, deliveries, seen, http, log, wx.BindingURL}),
      qrcodes(account, http, log, wx.QRCodeURL),
      store(*db, pushes, deliveries, sending),
      push{store, account, trace, pushConfig},
      account_(account),
      log_(log) {}

notice::server::Parts Stores::ServerParts() {
  return {types, intake,    pushes,  deliveries, reports, sending,
          keys,  callbacks, qrcodes, account_,   *db,     log_};
}

wx::Settings ClosedPlatform() {
  return {"wx0123456789abcdef", "secret", "token", wxsample::kAESKey, "http://127.0.0.1:9"};
}

ServiceParts::ServiceParts(const wx::Settings& account, notice::config::WXConfig wx)
    : log_(*base::log::Init(nullptr, {})),
      http_(log_),
      account_(account, http_, log_),
      wx_(std::move(wx)) {}

std::unique_ptr<Stores> ServiceParts::Open(const std::string& dsn,
                                           const notice::config::PushConfig& push) {
  auto db = mysql::DB::Open(dsn);
  if (!db.ok()) throw std::runtime_error("open " + dsn + ": " + db.status().message());
  return std::make_unique<Stores>(std::move(*db), account_, http_, log_, wx_, push);
}

void ServiceTest::SetUp() {
  // This also creates the test program's database when it is missing, before the pool is opened on
  // it.
  ResetTables();
  service = parts.Open(DSN());
}

}  // namespace support
