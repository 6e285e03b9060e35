// The day's quota of template sends across instances ([push] quota = "watch"; table
// platform_quota, one row per account).
//
// A send answered 45009 (the quota is used up) pauses the template sends of every instance on
// the database until the quota day ends ([push] quota_day_starts, local time) or a reading of
// the platform's quota (quota/get) shows it back. Each activation of a push job asks first:
// during a pause the run skips; once quota_probe seconds have passed since the pause or the
// last probe, one instance (the one whose conditional update takes the probe) reads the quota,
// and lifts the pause when some is left. The service also reads the quota at its first
// activation and every quota_probe seconds while sending, for the metrics
// (notice_platform_quota_remaining, notice_platform_quota_daily_limit) and the console. Every
// time is the database's UTC clock, so that instances on several machines agree.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/config/config.h"
#include "wx/account.h"

namespace notice::push {

// The quota's last reading in the metrics; each none: not kept.
struct QuotaGauges {
  base::metrics::Gauge* remaining = nullptr;   // notice_platform_quota_remaining
  base::metrics::Gauge* dailyLimit = nullptr;  // notice_platform_quota_daily_limit
};

class QuotaWatch {
 public:
  using Clock = std::chrono::system_clock;

  // A pause of the template sends: since when, and until the quota day's end.
  struct Pause {
    Clock::time_point since, until;
  };
  // What an activation finds: send, skip for the pause, or send after lifting it (the day
  // ended, or the platform shows quota again: reading).
  struct Verdict {
    enum Kind { kSend, kPaused, kResumed } kind = kSend;
    Pause pause{};
    std::optional<wx::Quota> reading{};
  };
  // The console's view: the pause, and the last reading with when it was read.
  struct State {
    std::optional<Pause> pause;
    std::optional<wx::Quota> reading;
    Clock::time_point readAt{};
  };

  // db and platform must outlive the watch.
  QuotaWatch(mysql::DB& db, wx::QuotaSource& platform, std::string appid,
             const config::PushConfig& config, QuotaGauges gauges = {});

  // Before a run: the verdict, having read the quota when due (the first activation, or a
  // probe during a pause). An error is the database's: the run then goes on as without the
  // watch.
  base::StatusOr<Verdict> Before();
  // A send met 45009 at now: every instance's template sends pause until the end of the quota
  // day of now, which is given.
  Clock::time_point Exhausted(Clock::time_point now);
  // While sending: a reading of the quota when quota_probe seconds have passed since the last;
  // the callers meanwhile return at once, so that one of them reads.
  void WhileSending();
  base::StatusOr<State> Read();

  // The end of the quota day that holds at at: the next dayStarts (a minute of the local day)
  // after it.
  static Clock::time_point DayEnd(Clock::time_point at, int64_t dayStarts);

 private:
  // Reads the quota, keeps it in the row and the gauges; none when it cannot be read.
  std::optional<wx::Quota> reading();

  mysql::DB& db_;
  wx::QuotaSource& platform_;
  const std::string appid_;
  const int64_t dayStarts_;
  const std::chrono::seconds probe_;
  const QuotaGauges gauges_;
  // The next reading while sending (steady clock's count); 0: none yet, at the next Before.
  std::atomic<int64_t> nextReading_{0};
};

}  // namespace notice::push
