/*
 * Builds the logger, HTTP client and account client once, and hands them to each service that Open
 * creates on a database pool of its own.
 */
#include "support/service.h"

#include <stdexcept>

namespace testsupport {

// Members are initialised in their declared order, so log_ must stay declared before http_, and
// both before account_, which takes them.
ServiceParts::ServiceParts(const middleware::notice::Settings& account,
                           apiserver::config::WXConfig wx)
    : log_(*pkg::log::Init(nullptr, {})),
      http_(log_),
      account_(account, http_, log_),
      wx_(std::move(wx)) {}

std::unique_ptr<apiserver::service::Service> ServiceParts::Open(
    const std::string& dsn, const apiserver::config::PushConfig& push) {
  auto db = platform::mysql::DB::Open(dsn);
  if (!db.ok()) throw std::runtime_error("open " + dsn + ": " + db.status().message());
  return std::make_unique<apiserver::service::Service>(std::move(*db), account_, http_, log_, wx_,
                                                       push);
}

}  // namespace testsupport
