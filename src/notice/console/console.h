// The operator console: what was sent, to whom, and what failed, as pages for a browser on the
// operations address ([ops] listen), behind HTTP Basic authentication ([ops] console_user and
// console_password). Every asset is served from here.
//
//   GET  /console/               the overview: ledger rows per day by state, the push jobs'
//                                last runs, the notices with pending recipients, and with the
//                                quota watch the day's quota of template sends, and with the
//                                mirror of the followers their numbers and the last sync
//   GET  /console/notices        the latest notices (?type=ID, ?state=STATE)
//   GET  /console/notice?id=N    a notice: its payload and its recipients (&cycle=K, &page=P)
//   POST /console/notice/cancel  cancels the notice "id" (a form field), as the API's route does
//   GET  /console/types          the notice types
//   GET  /console/console.css, /console/console.js, /console/icon.svg
#pragma once

#include <memory>

#include "mysql/fwd.h"
#include "notice/config/config.h"
#include "notice/console/auth.h"
#include "notice/console/store.h"
#include "notice/fwd.h"
#include "web/engine.h"

namespace notice::followers {
class Mirror;
}
namespace notice::push {
class QuotaWatch;
class RunHistory;
}  // namespace notice::push

namespace notice::console {

// What the console reads and changes; main owns each, and each outlives the console.
struct Parts {
  mysql::DB& db;
  notices::Pushes& notices;
  ledger::Deliveries& deliveries;
  ledger::Sending& sending;  // what cancelling waits for
  const push::RunHistory& runs;
  bool webhooks = false;              // the overview shows the webhooks' backlog
  push::QuotaWatch* quota = nullptr;  // [push] quota = "watch": the overview shows the quota
  // [followers]: the overview shows the mirror and the tags tracked.
  followers::Mirror* followers = nullptr;
  std::vector<int64_t> tags{};
};

class Console {
 public:
  // ops must have the console on (config::OpsConfig::ConsoleOn).
  Console(const Parts& parts, const config::OpsConfig& ops, const config::PushConfig& push);

  // Registers the pages on engine, which the console must outlive.
  void Route(web::Engine& engine);

 private:
  // Whether the request carries the login; when not, it is answered 401 here.
  bool admitted(web::Context& c) const;
  void overview(web::Context& c);
  void noticeList(web::Context& c);
  void notice(web::Context& c);
  void cancel(web::Context& c);
  void types(web::Context& c);

  Parts parts_;
  Login login_;
  Store store_;
  std::vector<std::string> chartStates_;
  std::vector<std::string> states_;  // the states a filter can name
};

}  // namespace notice::console
