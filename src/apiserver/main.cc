// The service's entry point: start-up in its fixed order, then serving until SIGTERM or SIGINT.
// main builds every part, owns it and hands each the parts it needs; the parts are torn down in
// the reverse order. A failed step writes its error to standard error and ends the process with
// exit status 2.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/cron/scheduler.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "base/metrics/process.h"
#include "base/output.h"
#include "base/signals.h"
#include "mysql/mysql.h"
#include "notice/callbacks/callbacks.h"
#include "notice/callbacks/seen.h"
#include "notice/callbacks/users.h"
#include "notice/config/config.h"
#include "notice/console/console.h"
#include "notice/database/database.h"
#include "notice/database/tables.h"
#include "notice/followers/audience.h"
#include "notice/followers/mirror.h"
#include "notice/followers/sync.h"
#include "notice/idempotency/keys.h"
#include "notice/ledger/deliveries.h"
#include "notice/ledger/reports.h"
#include "notice/ledger/sending.h"
#include "notice/notices/intake.h"
#include "notice/notices/pushes.h"
#include "notice/notices/types.h"
#include "notice/push/history.h"
#include "notice/push/quota.h"
#include "notice/push/register.h"
#include "notice/push/run.h"
#include "notice/push/store.h"
#include "notice/push/trace.h"
#include "notice/qrcodes/qrcodes.h"
#include "notice/server/ops.h"
#include "notice/server/server.h"
#include "notice/webhooks/sender.h"
#include "web/client.h"
#include "wx/account.h"

namespace {

using namespace std::chrono_literals;

// A clean stop: the requests in progress get kDrain to be answered, and the whole stop (the
// push run's send in flight included) kStopLimit before the process ends anyway.
constexpr auto kDrain = 8s;
constexpr auto kStopLimit = 9500ms;

constexpr const char* kVersion = NOTICE_VERSION;

// Writes text as the last words on standard error and gives the exit status of a failed
// start.
int fail(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  base::WriteAll(2, text);
  return 2;
}

// "host:port" of a bound address whose configured form is address ("host:port", ":port" or
// empty): the port actually bound, and "*" for every interface.
std::string boundAddress(const std::string& address, uint16_t port) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  return (host.empty() ? "*" : host) + ":" + std::to_string(port);
}

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Lets the process open as many files as the system allows it: each connection is one, and
// [http] max_connections (1024 by default) would otherwise meet the usual soft limit of 1024
// before its own. Best effort: the old limit stays when the system refuses.
void raiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // 0. SIGTERM and SIGINT go to a thread of their own, started before any other so that every
  // thread inherits their block. Until serving begins they end the process at once.
  auto signals = base::StopSignals::Start();
  if (!signals.ok()) return fail(signals.status().message());

  // 1. The command line; each option is registered by the code that owns it.
  base::flag::FlagSet flags(argc > 0 ? argv[0] : "");
  std::string confPath;
  base::log::Options logOptions;
  notice::config::RegisterFlags(flags, confPath);
  base::log::RegisterFlags(flags, logOptions);
  // Out of the usage text, whose form is fixed.
  bool version = false;
  flags.Bool(&version, "version", false, "print the version and exit");
  flags.Hide("version");
  base::flag::Outcome parsed =
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.help) {
    base::WriteAll(2, flags.Usage());
    return 0;
  }
  if (!parsed.err.ok()) return fail(parsed.err.message() + "\n" + flags.Usage());
  if (version) {
    base::WriteAll(1, std::string("apiserver ") + kVersion + "\n");
    return 0;
  }

  // 2. The configuration file, and the settings the service cannot work without.
  notice::config::Config conf;
  if (base::Status s = notice::config::Load(confPath, conf); !s.ok()) {
    return fail(s.message());
  }
  if (base::Status s = notice::config::CheckRequired(conf); !s.ok()) {
    return fail(s.message());
  }
  // The metrics are kept only when the operations endpoints can show them.
  base::metrics::Registry registry;
  base::metrics::Registry* metrics = conf.OpsListen().empty() ? nullptr : &registry;
  if (metrics) {
    base::metrics::AddProcessMetrics(*metrics);
    metrics
        ->AddGauge("notice_build_info", "The running build: always 1, with its version.",
                   {{"version", kVersion}})
        .Set(1);
  }

  // 3. The log.
  base::StatusOr<base::log::Logger> log = base::log::Init(conf.Log.get(), logOptions);
  if (!log.ok()) return fail(log.status().message());

  // 4. The account client, before anything that may call the platform. Every outbound call
  // has its own time limits: 10 seconds to connect, [wx] timeout in all.
  const notice::config::WXConfig& wx = *conf.WX;
  web::Client http(
      *log, {.Connect = std::chrono::seconds(10), .Total = std::chrono::seconds(wx.Timeout)});
  // With the classes of refusal the push runs answer a busy platform themselves.
  wx::Account account({wx.AppID, wx.AppSecret, wx.Token, wx.EncodingAESKey, wx.ApiURL,
                       wx.StableToken, !conf.Push.ClassifiedRefusals},
                      http, *log, metrics);

  // 5. The database (its failure is logged first), the tables the service creates when
  // missing, the stores and flows on it, and the push jobs.
  auto db = notice::database::Open(conf, *log);
  if (!db.ok()) {
    return fail("cannot open the database named by [db] dsn: " + db.status().message());
  }
  if (base::Status s = notice::database::EnsureTables(**db, notice::database::kTables, *log);
      !s.ok()) {
    return fail(s.message());
  }
  notice::notices::Types types(**db, *log);
  // With [followers], the mirror of the account's followers: audiences, and no sends to those
  // who left.
  const notice::config::FollowersConfig& fans = conf.Followers;
  std::unique_ptr<notice::followers::Mirror> mirror;
  std::unique_ptr<notice::followers::AudienceLists> audiences;
  if (fans.On) {
    mirror = std::make_unique<notice::followers::Mirror>(**db);
    audiences = std::make_unique<notice::followers::AudienceLists>(**db);
  }
  notice::notices::Intake intake(**db, *log, types,
                                 {notice::database::MaxStatement(**db), fans.On, fans.Tags});
  notice::notices::Pushes pushes(**db);
  // With webhooks, every change of a ledger row's state is an event in the outbox, and the
  // sender takes them to the receiver.
  const notice::config::WebhooksConfig& hooks = conf.Webhooks;
  notice::ledger::Deliveries deliveries(**db, !hooks.On() ? notice::ledger::Events()
                                              : hooks.Events
                                                  ? notice::ledger::Events::Only(*hooks.Events)
                                                  : notice::ledger::Events::Every());
  notice::ledger::Reports reports(**db);
  notice::ledger::Sending sending(**db, std::chrono::seconds(wx.Timeout));
  notice::idempotency::Keys keys(**db);
  notice::callbacks::Users users(**db);
  notice::callbacks::SeenCallbacks seen(**db);
  notice::callbacks::Callbacks callbacks(
      {account, users, deliveries, seen, http, *log, wx.BindingURL, conf.Push.ClassifiedRefusals,
       mirror.get()},
      metrics);
  notice::qrcodes::QRCodes qrcodes(account, http, *log, wx.QRCodeURL);
  std::unique_ptr<notice::webhooks::Sender> webhooks;
  if (hooks.On()) {
    webhooks = std::make_unique<notice::webhooks::Sender>(
        **db, notice::webhooks::Settings{hooks.URL, hooks.Secret}, *log, metrics);
  }
  notice::push::DatabaseStore store(**db, pushes, deliveries, sending, mirror.get(),
                                    audiences.get());
  notice::push::StdTrace trace;
  const notice::push::Parts push{store, account, trace, conf.Push};
  notice::push::RunHistory runs;  // what the console shows of the jobs' runs
  // The day's quota of template sends, watched across the instances on the database.
  std::unique_ptr<notice::push::QuotaWatch> quota;
  if (conf.Push.WatchQuota) {
    notice::push::QuotaGauges gauges;
    if (metrics) {
      gauges.remaining = &metrics->AddGauge(
          "notice_platform_quota_remaining",
          "Template sends left in the account's day's quota, as the platform's quota/get last "
          "read it.");
      gauges.dailyLimit = &metrics->AddGauge(
          "notice_platform_quota_daily_limit",
          "The account's day's quota of template sends, as the platform's quota/get last read "
          "it.");
    }
    quota = std::make_unique<notice::push::QuotaWatch>(**db, account, wx.AppID, conf.Push, gauges);
  }
  // The sync of the mirror with the platform's follower list, on its schedule (declared before
  // the scheduler, which ends its runs first).
  std::unique_ptr<notice::followers::Sync> sync;
  base::cron::Scheduler scheduler;
  if (fans.On) {
    sync = std::make_unique<notice::followers::Sync>(
        **db, *mirror, account, fans.Tags,
        metrics ? notice::followers::RegisterSyncMetrics(*metrics)
                : notice::followers::SyncMetrics{});
    sync->Count();
    // A sync says what became of it itself, in its lines.
    if (base::Status s =
            scheduler.Add(std::string(notice::followers::Sync::kLease), fans.SyncSchedule,
                          [&sync](std::stop_token stop) {
                            sync->Run(stop).IgnoreError();
                            return base::Status();
                          });
        !s.ok()) {
      return fail(s.message());
    }
  }
  if (base::Status s =
          notice::push::RegisterJobs(scheduler, push, **db, metrics, &runs, quota.get());
      !s.ok()) {
    return fail(s.message());
  }

  // 6. The operations endpoints with [ops] listen, and the console on them when [ops] turns it
  // on; then the HTTP server, which serves them beside the API. Serve returns after a stop, or
  // when serving fails.
  std::unique_ptr<notice::console::Console> console;
  std::unique_ptr<web::Engine> ops;
  if (metrics) {
    ops = notice::server::OpsEngine(**db, *metrics);
    if (conf.Ops->ConsoleOn()) {
      console = std::make_unique<notice::console::Console>(
          notice::console::Parts{**db, pushes, deliveries, sending, runs, hooks.On(), quota.get(),
                                 mirror.get(), fans.Tags},
          *conf.Ops, conf.Push);
      console->Route(*ops);
    }
  }
  raiseOpenFileLimit();
  notice::server::Server server({types, intake, pushes, deliveries, reports, sending, keys,
                                 callbacks, qrcodes, account, **db, *log, mirror.get()},
                                conf, metrics, ops.get());
  base::Status served = server.Listen();
  if (served.ok()) {
    std::string where = "apiserver: version " + std::string(kVersion) + ", listening on " +
                        boundAddress(conf.Listen, server.Port()) + " (API and callbacks)";
    if (server.OpsPort() != 0) {
      where += ", operations on " + boundAddress(conf.OpsListen(), server.OpsPort()) +
               " (/healthz, /readyz, /metrics" +
               (console ? std::string(", /console/") : std::string()) + ")";
    }
    base::WriteStderrStamped(where);
    // The first signal stops accepting, lets the requests in progress and the push run's send
    // in flight finish, and starts no new send; a second one ends the process at once.
    base::StopSignals::Armed armed = (*signals)->Arm({
        [&server, &scheduler, &webhooks](int signal) {
          base::WriteStderrStamped(std::string("apiserver: ") + signalName(signal) +
                                   ": stopping; a second signal ends the process at once");
          server.Shutdown(kDrain);
          scheduler.RequestStop();
          if (webhooks) webhooks->RequestStop();
        },
        kStopLimit,
        [] {
          base::WriteStderrStamped(
              "apiserver: the stop is taking too long; ending with work unfinished");
          std::_Exit(1);
        },
    });
    served = server.Serve();
    scheduler.Stop();  // the run in progress ends after its send in flight, within the limit
    webhooks.reset();  // its POST in flight ends within its limit; what waits stays for later
  }
  // The notices still being written are answered before the server that carries the answers
  // goes.
  intake.StopWriting();
  if (!served.ok()) return fail(served.message());
  base::WriteStderrStamped("apiserver: stopped");
  return 0;
}
