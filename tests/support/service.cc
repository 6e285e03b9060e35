#include "support/service.h"

#include <stdexcept>

namespace testsupport {

ServiceParts::ServiceParts(const wx::Settings& account, notice::config::WXConfig wx)
    : log_(*base::log::Init(nullptr, {})),
      http_(log_),
      account_(account, http_, log_),
      wx_(std::move(wx)) {}

std::unique_ptr<notice::service::Service> ServiceParts::Open(
    const std::string& dsn, const notice::config::PushConfig& push) {
  auto db = mysql::DB::Open(dsn);
  if (!db.ok()) throw std::runtime_error("open " + dsn + ": " + db.status().message());
  return std::make_unique<notice::service::Service>(std::move(*db), account_, http_, log_, wx_,
                                                    push);
}

}  // namespace testsupport
