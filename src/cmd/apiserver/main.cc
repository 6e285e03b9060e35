// The service's entry point: start-up in its fixed order, then serving. main builds every part,
// owns it and hands each the parts it needs; the parts are torn down in the reverse order. A
// failed step writes its error to standard error and ends the process with exit status 2.
#include <string>
#include <vector>

#include "apiserver/config/config.h"
#include "apiserver/dao/tables.h"
#include "apiserver/server/server.h"
#include "apiserver/service/job.h"
#include "apiserver/service/service.h"
#include "middleware/notice/notice.h"
#include "pkg/http/client.h"
#include "pkg/log/log.h"
#include "platform/base/output.h"
#include "platform/cron/scheduler.h"
#include "platform/flag/flag.h"

namespace {

// Writes text as the last words on standard error and gives the exit status of a failed
// start.
int fail(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  platform::WriteAll(2, text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The command line; each option is registered by the code that owns it.
  platform::flag::FlagSet flags(argc > 0 ? argv[0] : "");
  std::string confPath;
  pkg::log::Options logOptions;
  apiserver::config::RegisterFlags(flags, confPath);
  pkg::log::RegisterFlags(flags, logOptions);
  platform::flag::Outcome parsed =
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.help) {
    platform::WriteAll(2, flags.Usage());
    return 0;
  }
  if (!parsed.err.ok()) return fail(parsed.err.message() + "\n" + flags.Usage());

  // 2. The configuration file, and the settings the service cannot work without.
  apiserver::config::Config Conf;
  if (platform::Status s = apiserver::config::Load(confPath, Conf); !s.ok()) {
    return fail(s.message());
  }
  if (platform::Status s = apiserver::config::CheckRequired(Conf); !s.ok()) {
    return fail(s.message());
  }

  // 3. The log.
  platform::StatusOr<pkg::log::Logger> log = pkg::log::Init(Conf.Log.get(), logOptions);
  if (!log.ok()) return fail(log.status().message());

  // 4. The platform gateway, before anything that may call the platform.
  pkg::http::Client http(*log);
  const apiserver::config::WXConfig& wx = *Conf.WX;
  middleware::notice::Account ServerAcc(
      {wx.AppID, wx.AppSecret, wx.Token, wx.EncodingAESKey, wx.ApiURL}, http, *log);

  // 5. The service object on the database (its failure is logged first), the tables it
  // creates when missing, and the push jobs.
  auto svc = apiserver::service::New(Conf, ServerAcc, http, *log);
  if (!svc.ok()) {
    return fail("cannot open the database named by [db] dsn: standard output has the reason");
  }
  if (platform::Status s = apiserver::dao::EnsureTables(*(*svc)->DB, apiserver::dao::kTables, *log);
      !s.ok()) {
    return fail(s.message());
  }
  platform::cron::Scheduler scheduler;
  if (platform::Status s = apiserver::service::JobInit(scheduler, **svc); !s.ok()) {
    return fail(s.message());
  }

  // 6. The HTTP server; Serve returns when serving fails.
  apiserver::server::Server server(**svc, Conf, *log);
  platform::Status served = server.Listen();
  if (served.ok()) served = server.Serve();
  scheduler.Stop();
  if (!served.ok()) return fail(served.message());
  return 0;
}
