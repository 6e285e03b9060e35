// The service's parts for tests, built as main builds them: a log on standard output (as
// without a [log] table), an HTTP client and the account client; and, on a pool of a
// database, the stores, the callbacks, the QR codes and the push runs' parts.
//
//   support::ServiceParts parts(settings, wx);
//   std::unique_ptr<support::Stores> stores = parts.Open(support::DSN());
//   stores->intake.InsertMessage(req);
//
// Or, for a test on this test program's database (which must then include support/testdb.h):
//
//   class NoticesTest : public support::ServiceTest {};
//   TEST_F(NoticesTest, Insert) { service->intake.InsertMessage(req); }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log/log.h"
#include "mysql/mysql.h"
#include "notice/callbacks/callbacks.h"
#include "notice/callbacks/seen.h"
#include "notice/callbacks/users.h"
#include "notice/config/config.h"
#include "notice/idempotency/keys.h"
#include "notice/ledger/deliveries.h"
#include "notice/ledger/reports.h"
#include "notice/ledger/sending.h"
#include "notice/notices/intake.h"
#include "notice/notices/pushes.h"
#include "notice/notices/types.h"
#include "notice/push/run.h"
#include "notice/push/store.h"
#include "notice/push/trace.h"
#include "notice/qrcodes/qrcodes.h"
#include "notice/server/server.h"
#include "web/client.h"
#include "wx/account.h"

namespace support {

// The parts on one pool. Members in the order main builds them.
class Stores {
 public:
  Stores(std::unique_ptr<mysql::DB> db, wx::Account& account, web::Client& http,
         base::log::Logger& log, const notice::config::WXConfig& wx,
         const notice::config::PushConfig& push);

  std::unique_ptr<mysql::DB> db;
  notice::notices::Types types;
  notice::notices::Intake intake;
  notice::notices::Pushes pushes;
  notice::ledger::Deliveries deliveries;
  notice::ledger::Reports reports;
  notice::ledger::Sending sending;
  notice::idempotency::Keys keys;
  notice::callbacks::Users users;
  notice::callbacks::SeenCallbacks seen;
  notice::callbacks::Callbacks callbacks;
  notice::qrcodes::QRCodes qrcodes;
  notice::push::DatabaseStore store;
  notice::push::StdTrace trace;
  notice::push::Parts push;

  // What the HTTP server's handlers get.
  notice::server::Parts ServerParts();

 private:
  wx::Account& account_;
  base::log::Logger& log_;
};

// Account settings for tests that never reach the platform: any call goes to a closed loopback
// port and fails at once.
wx::Settings ClosedPlatform();

class ServiceParts {
 public:
  // account: the account client's settings; wx: the binding and QR image URLs.
  explicit ServiceParts(const wx::Settings& account = ClosedPlatform(),
                        notice::config::WXConfig wx = {});

  // The parts on a new pool of dsn, with the push runs' settings; throws std::runtime_error
  // when the database cannot be opened.
  std::unique_ptr<Stores> Open(const std::string& dsn, const notice::config::PushConfig& push = {});

  base::log::Logger& Log() { return log_; }
  web::Client& Http() { return http_; }
  wx::Account& Account() { return account_; }

 private:
  base::log::Logger log_;
  web::Client http_;
  wx::Account account_;
  notice::config::WXConfig wx_;
};

// A test on the service's parts over this test program's database, whose tables are emptied
// before each test; the platform is closed (ClosedPlatform).
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  ServiceParts parts;
  std::unique_ptr<Stores> service;
};

}  // namespace support
