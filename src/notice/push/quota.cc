/*
 * Keeps the pause of template sends in the account's row of platform_quota, which the instances
 * share, and the platform's last reading beside it. Exhausted writes the pause, Before turns the
 * row into a verdict and may lift the pause, WhileSending refreshes the reading, and Read gives
 * the row back as a state. Times cross between database and process as spans, each added to the
 * clock of the side that uses it. Within the process, nextReading_ spaces out the readings, and
 * threads that are sending may race on it.
 */
#include "notice/push/quota.h"

#include <time.h>

#include "base/metrics/metrics.h"
#include "mysql/mysql.h"

namespace notice::push {
namespace {

int64_t micros(std::chrono::system_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The first row's value in column. No row, too few columns and SQL NULL all give none, so the
// callers choose the default. The column must hold an integer, since std::stoll throws on text
// that does not begin with one.
std::optional<int64_t> integer(const mysql::Rows& rows, size_t column) {
  if (rows.Data.empty() || rows.Data[0].size() <= column || !rows.Data[0][column]) {
    return std::nullopt;
  }
  return std::stoll(*rows.Data[0][column]);
}

}  // namespace

QuotaWatch::QuotaWatch(mysql::DB& db, wx::QuotaSource& platform, std::string appid,
                       const config::PushConfig& config, QuotaGauges gauges)
    : db_(db),
      platform_(platform),
      appid_(std::move(appid)),
      dayStarts_(config.QuotaDayStarts),
      probe_(config.QuotaProbe),
      gauges_(gauges) {}

QuotaWatch::Clock::time_point QuotaWatch::DayEnd(Clock::time_point at, int64_t dayStarts) {
  const time_t secs = Clock::to_time_t(at);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = static_cast<int>(dayStarts / 60);
  tm.tm_min = static_cast<int>(dayStarts % 60);
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t end = mktime(&tm);
  // The start of a quota day belongs to the day it opens, so an equal time moves on to tomorrow.
  // With dayStarts 510, which is 08:30, a time of 07:00 gives 08:30 today, while 08:30 and 20:00
  // give 08:30 tomorrow.
  if (end <= secs) {
    // mktime carries a day past the month's end into the next month. The hour, minute and daylight
    // flag are set again because the first mktime may have rewritten them.
    tm.tm_mday += 1;
    tm.tm_hour = static_cast<int>(dayStarts / 60);
    tm.tm_min = static_cast<int>(dayStarts % 60);
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    end = mktime(&tm);
  }
  return Clock::from_time_t(end);
}

std::optional<wx::Quota> QuotaWatch::reading() {
  // Moved on before the platform is asked, so that a reading that fails also waits probe_ before
  // WhileSending tries again.
  nextReading_ = (std::chrono::steady_clock::now() + probe_).time_since_epoch().count();
  base::StatusOr<wx::Quota> q = platform_.TemplateQuota();
  // The account client's lines say why one cannot be read; the next reading comes all the same.
  if (!q.ok()) return std::nullopt;
  if (gauges_.remaining) gauges_.remaining->Set(static_cast<double>(q->Remain));
  if (gauges_.dailyLimit) gauges_.dailyLimit->Set(static_cast<double>(q->DailyLimit));
  // For the console, on every instance; a write that fails leaves the last one shown.
  mysql::RepeatOnLostRace([&] {
    // The update list leaves paused_at, resumes_at and next_probe alone: a reading by itself
    // neither ends a pause nor puts off a probe.
    return db_.Exec(
        "INSERT INTO platform_quota (appid, next_probe, daily_limit, used, remain, read_at) "
        "VALUES (?, UTC_TIMESTAMP(6), ?, ?, ?, UTC_TIMESTAMP(6)) ON DUPLICATE KEY UPDATE "
        "daily_limit = VALUES(daily_limit), used = VALUES(used), remain = VALUES(remain), "
        "read_at = VALUES(read_at)",
        {appid_, q->DailyLimit, q->Used, q->Remain});
  }).Err.IgnoreError();
  return *q;
}

base::StatusOr<QuotaWatch::Verdict> QuotaWatch::Before() {
  // The result is not needed here: the verdict rests on the row, and a failed reading does not
  // hold up the run.
  if (nextReading_.load() == 0) reading();
  mysql::Rows rows;
  // The pause's times as spans from the database's clock, so that every zone agrees.
  auto o = db_.Query(rows,
                     "SELECT paused_at IS NOT NULL, TIMESTAMPDIFF(MICROSECOND, paused_at, "
                     "UTC_TIMESTAMP(6)), TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), resumes_at), "
                     "next_probe <= UTC_TIMESTAMP(6), CAST(paused_at AS CHAR) FROM platform_quota "
                     "WHERE appid = ?",
                     {appid_});
  if (!o.Err.ok()) return o.Err;
  Verdict v;
  // An account without a row and a row without a pause both leave the verdict at kSend.
  if (integer(rows, 0).value_or(0) == 0) return v;
  const auto now = Clock::now();
  v.pause.since = now - std::chrono::microseconds(integer(rows, 1).value_or(0));
  const int64_t left = integer(rows, 2).value_or(0);
  v.pause.until = now + std::chrono::microseconds(left);
  // Lifts this pause (and not one that another instance began since).
  const std::string pausedAt = rows.Data[0][4].value_or("");
  auto lift = [&] {
    return mysql::RepeatOnLostRace([&] {
             return db_.Exec(
                 "UPDATE platform_quota SET paused_at = NULL, resumes_at = NULL WHERE appid = ? "
                 "AND paused_at = ?",
                 {appid_, pausedAt});
           })
        .Err;
  };
  // A lift lost to another instance's write (a Galera certification): this run skips, the
  // next one reads the row again.
  auto lifted = [&]() -> base::StatusOr<Verdict> {
    base::Status err = lift();
    // Returns v with the kind its caller set, so kPaused must be in place before lifted is called;
    // the default kSend would let the run go on.
    if (mysql::IsLostRace(err)) return v;
    if (!err.ok()) return err;
    v.kind = Verdict::kResumed;
    return v;
  };
  // The quota day is over, so the pause is lifted without asking the platform.
  if (left <= 0) {
    v.kind = Verdict::kPaused;
    return lifted();
  }
  v.kind = Verdict::kPaused;
  // The next probe is still ahead: the run skips without a call to the platform.
  if (integer(rows, 3).value_or(0) == 0) return v;
  // One instance probes: the one whose update moves the next probe on.
  auto claimed = db_.Exec(
      "UPDATE platform_quota SET next_probe = UTC_TIMESTAMP(6) + INTERVAL ? SECOND WHERE appid = ? "
      "AND next_probe <= UTC_TIMESTAMP(6)",
      {static_cast<int64_t>(probe_.count()), appid_});
  // Another instance took it at the same moment: it probes, this run skips.
  if (mysql::IsLostRace(claimed.Err)) return v;
  if (!claimed.Err.ok()) return claimed.Err;
  // No row changed means that next_probe was moved on after the SELECT above, so the probe belongs
  // to another instance.
  if (claimed.RowsAffected != 1) return v;
  // The claim comes before the reading, so a probe that fails uses up its interval too, and the
  // next one waits for next_probe.
  v.reading = reading();
  // An unreadable quota counts like one with nothing left: the pause stays.
  if (!v.reading || v.reading->Remain <= 0) return v;
  return lifted();
}

QuotaWatch::Clock::time_point QuotaWatch::Exhausted(Clock::time_point now) {
  const Clock::time_point end = DayEnd(now, dayStarts_);
  // Without the row the other instances meet the quota once each; the database layer's trace
  // shows why.
  mysql::RepeatOnLostRace([&] {
    // On a row already paused, paused_at keeps its first value while the end and the next probe
    // are set anew, so several sends that meet the quota together make one pause. At 22:00 with
    // days starting at midnight, the span passed is two hours, 7200000000 microseconds.
    return db_.Exec(
        "INSERT INTO platform_quota (appid, paused_at, resumes_at, next_probe) VALUES (?, "
        "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, UTC_TIMESTAMP(6) + "
        "INTERVAL ? SECOND) ON DUPLICATE KEY UPDATE paused_at = IFNULL(paused_at, "
        "VALUES(paused_at)), resumes_at = VALUES(resumes_at), next_probe = VALUES(next_probe)",
        {appid_, micros(end - now), static_cast<int64_t>(probe_.count())});
  }).Err.IgnoreError();
  return end;
}

void QuotaWatch::WhileSending() {
  int64_t next = nextReading_.load();
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // At 0 the first reading is left to Before.
  if (next == 0 || now < next) return;
  const int64_t later = (std::chrono::steady_clock::now() + probe_).time_since_epoch().count();
  // Of the threads that loaded the same next, one swaps it and reads; the others find it changed
  // and return.
  if (!nextReading_.compare_exchange_strong(next, later)) return;
  reading();
}

base::StatusOr<QuotaWatch::State> QuotaWatch::Read() {
  mysql::Rows rows;
  auto o = db_.Query(rows,
                     "SELECT paused_at IS NOT NULL, TIMESTAMPDIFF(MICROSECOND, paused_at, "
                     "UTC_TIMESTAMP(6)), TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), resumes_at), "
                     "daily_limit, used, remain, TIMESTAMPDIFF(MICROSECOND, read_at, "
                     "UTC_TIMESTAMP(6)) FROM platform_quota WHERE appid = ?",
                     {appid_});
  if (!o.Err.ok()) return o.Err;
  State s;
  if (rows.Data.empty()) return s;
  const auto now = Clock::now();
  // A pause whose end has passed still shows here, with until in the past, as long as it has not
  // been lifted.
  if (integer(rows, 0).value_or(0) != 0) {
    s.pause = Pause{now - std::chrono::microseconds(integer(rows, 1).value_or(0)),
                    now + std::chrono::microseconds(integer(rows, 2).value_or(0))};
  }
  // reading() writes limit, used, remain and read_at together, so a NULL limit is taken as no
  // reading at all.
  if (auto limit = integer(rows, 3)) {
    s.reading = wx::Quota{*limit, integer(rows, 4).value_or(0), integer(rows, 5).value_or(0)};
    s.readAt = now - std::chrono::microseconds(integer(rows, 6).value_or(0));
  }
  return s;
}

}  // namespace notice::push
