/*
 * Assembles the service: New obtains the database pool from the dao layer, then passes it to the
 * constructor with the caller's account, HTTP client and logger and the two URLs.
 */
#include "apiserver/service/service.h"

#include "apiserver/dao/dao.h"

namespace apiserver::service {

Service::Service(std::unique_ptr<platform::mysql::DB> db, middleware::notice::Account& account,
                 pkg::http::Client& http, pkg::log::Logger& log, const config::WXConfig& wx)
    : DB(std::move(db)),
      ServerAcc(account),
      http_(http),
      log_(log),
      bindingURL_(wx.BindingURL),
      qrcodeURL_(wx.QRCodeURL) {}

// A configuration without WX is accepted: both URLs then come from a default WXConfig.
platform::StatusOr<std::unique_ptr<Service>> New(const config::Config& conf,
                                                 middleware::notice::Account& account,
                                                 pkg::http::Client& http, pkg::log::Logger& log) {
  auto d = dao::New(conf, log);
  if (!d.ok()) return d.status();
  // The Dao itself is not kept: the service owns the pool.
  return std::make_unique<Service>(std::move(d->DB), account, http, log,
                                   conf.WX ? *conf.WX : config::WXConfig{});
}

}  // namespace apiserver::service
