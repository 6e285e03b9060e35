// A service object for tests, built as main builds it: a log on standard output (as without a
// [log] table), an HTTP client, the account client and the database pool.
//
//   testsupport::ServiceParts parts;
//   std::unique_ptr<notice::service::Service> svc = parts.Open(testdb::DSN());
#pragma once

#include <memory>
#include <string>

#include "base/log/log.h"
#include "notice/config/config.h"
#include "notice/service/service.h"
#include "web/client.h"
#include "wx/account.h"

namespace testsupport {

class ServiceParts {
 public:
  // account: the account client's settings; wx: the binding and QR image URLs.
  explicit ServiceParts(const wx::Settings& account = {}, notice::config::WXConfig wx = {});

  // A service on a new pool of dsn, with the push runs' settings; throws std::runtime_error
  // when the database cannot be opened.
  std::unique_ptr<notice::service::Service> Open(const std::string& dsn,
                                                 const notice::config::PushConfig& push = {});

  base::log::Logger& Log() { return log_; }
  web::Client& Http() { return http_; }
  wx::Account& Account() { return account_; }

 private:
  base::log::Logger log_;
  web::Client http_;
  wx::Account account_;
  notice::config::WXConfig wx_;
};

}  // namespace testsupport
