// A service object for tests, built as main builds it: a log on standard output (as without a
// [log] table), an HTTP client, the account client and the database pool.
//
//   testsupport::ServiceParts parts;
//   std::unique_ptr<apiserver::service::Service> svc = parts.Open(testdb::DSN());
#pragma once

#include <memory>
#include <string>

#include "apiserver/config/config.h"
#include "apiserver/service/service.h"
#include "middleware/notice/notice.h"
#include "pkg/http/client.h"
#include "pkg/log/log.h"

namespace testsupport {

class ServiceParts {
 public:
  // account: the account client's settings; wx: the binding and QR image URLs.
  explicit ServiceParts(const middleware::notice::Settings& account = {},
                        apiserver::config::WXConfig wx = {});

  // A service on a new pool of dsn, with the push runs' settings; throws std::runtime_error
  // when the database cannot be opened.
  std::unique_ptr<apiserver::service::Service> Open(const std::string& dsn,
                                                    const apiserver::config::PushConfig& push = {});

  pkg::log::Logger& Log() { return log_; }
  pkg::http::Client& Http() { return http_; }
  middleware::notice::Account& Account() { return account_; }

 private:
  pkg::log::Logger log_;
  pkg::http::Client http_;
  middleware::notice::Account account_;
  apiserver::config::WXConfig wx_;
};

}  // namespace testsupport
