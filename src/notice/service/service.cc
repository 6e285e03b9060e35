#include "notice/service/service.h"

#include "notice/dao/dao.h"

namespace notice::service {

base::metrics::Counter& CallbackCounter(base::metrics::Registry& metrics, std::string_view kind,
                                        std::string_view result) {
  return metrics.AddCounter(
      "notice_callbacks_total",
      "Callbacks posted to /wx by kind (text, subscribe, send_finish, other, invalid, unsigned) "
      "and result "
      "(ok, failed, repeated, ignored, rejected).",
      {{"kind", std::string(kind)}, {"result", std::string(result)}});
}

Service::Service(std::unique_ptr<mysql::DB> db, wx::Account& account, web::Client& http,
                 base::log::Logger& log, const config::WXConfig& wx, const config::PushConfig& push,
                 base::metrics::Registry* metrics)
    : DB(std::move(db)),
      ServerAcc(account),
      http_(http),
      log_(log),
      bindingURL_(wx.BindingURL),
      qrcodeURL_(wx.QRCodeURL),
      seen_(DB.get()),
      push_(push) {
  if (!metrics) return;
  // Every series that can occur, registered up front.
  const std::tuple<Kind, const char*, Outcome, const char*> series[] = {
      {Kind::kText, "text", Outcome::kOK, "ok"},
      {Kind::kText, "text", Outcome::kFailed, "failed"},
      {Kind::kText, "text", Outcome::kRepeated, "repeated"},
      {Kind::kSubscribe, "subscribe", Outcome::kOK, "ok"},
      {Kind::kSubscribe, "subscribe", Outcome::kFailed, "failed"},
      {Kind::kSubscribe, "subscribe", Outcome::kRepeated, "repeated"},
      {Kind::kSubscribe, "subscribe", Outcome::kIgnored, "ignored"},
      {Kind::kSendFinish, "send_finish", Outcome::kOK, "ok"},
      {Kind::kOther, "other", Outcome::kIgnored, "ignored"},
      {Kind::kInvalid, "invalid", Outcome::kRejected, "rejected"},
  };
  for (const auto& [kind, kindLabel, outcome, outcomeLabel] : series) {
    counts_[{kind, outcome}] = &CallbackCounter(*metrics, kindLabel, outcomeLabel);
  }
}

void Service::count(Kind kind, Outcome outcome) {
  if (auto it = counts_.find({kind, outcome}); it != counts_.end()) it->second->Inc();
}

base::StatusOr<std::unique_ptr<Service>> New(const config::Config& conf, wx::Account& account,
                                             web::Client& http, base::log::Logger& log,
                                             base::metrics::Registry* metrics) {
  auto d = dao::New(conf, log);
  if (!d.ok()) return d.status();
  // The Dao itself is not kept: the service owns the pool.
  return std::make_unique<Service>(std::move(d->DB), account, http, log,
                                   conf.WX ? *conf.WX : config::WXConfig{}, conf.Push, metrics);
}

}  // namespace notice::service
