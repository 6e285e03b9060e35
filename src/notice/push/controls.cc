/*
 * Decides for each send whether a daily cap, a repeat window or an allow list holds it back. Merge
 * loads the accepted sends into the shared history and drops old ones; Take then checks a send
 * against that history and enters it under one lock, so that two runs cannot both take the last
 * place. Done removes the entry again when the send was refused, so each Take that lets a send
 * through needs its Done. The history has its own mutex, apart from the one for a run's counts,
 * and the two are not held together.
 */
#include "notice/push/controls.h"

#include <time.h>

#include <algorithm>

#include "base/format/format.h"

namespace notice::push {
namespace {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// Local midnight of t's day.
std::chrono::system_clock::time_point midnightOf(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Has mktime work out whether daylight saving applies at midnight, since on a day the clocks
  // change it can differ from the flag at t.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// The window's start: the ledger keeps whole seconds, so a send within the window by the
// second is within it.
std::chrono::system_clock::time_point windowStartOf(std::chrono::system_clock::time_point now,
                                                    int64_t window) {
  // With now at 12:00:10.7 and a window of 10, the start is 12:00:00 rather than 12:00:00.7, so a
  // send stored as 12:00:00 still counts.
  return std::chrono::floor<std::chrono::seconds>(now - std::chrono::seconds(window));
}

Micros microsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

}  // namespace

RecentSends::RowKey RecentSends::rowOf(const ledger::Key& key) {
  return {key.MessageID, key.Cycle.Point().time_since_epoch().count(), key.Position};
}

void RecentSends::Merge(const std::vector<ledger::AcceptedSend>& sends,
                        const base::Time& keepSince) {
  std::lock_guard lock(mu_);
  for (auto it = byFollower_.begin(); it != byFollower_.end();) {
    // An entry exactly at keepSince stays, in step with the >= comparisons in Take.
    std::erase_if(it->second, [&](const auto& e) { return e.second.at < keepSince.Point(); });
    it = it->second.empty() ? byFollower_.erase(it) : std::next(it);
  }
  for (const ledger::AcceptedSend& s : sends) {
    byFollower_[s.OpenID].try_emplace(rowOf(s.key), Sent{s.Payload, s.SentAt.Point()});
  }
}

bool Controls::On(const config::PushConfig& c) {
  return c.FollowerDailyCap > 0 || c.DedupeWindow > 0 || c.AllowOnly.has_value();
}

bool Controls::NeedsHistory(const config::PushConfig& c) {
  return c.FollowerDailyCap > 0 || c.DedupeWindow > 0;
}

base::Time Controls::HistorySince(const config::PushConfig& c,
                                  std::chrono::system_clock::time_point now) {
  auto since = now;
  if (c.FollowerDailyCap > 0) since = std::min(since, midnightOf(now));
  // At 00:00:30 with a window of 60 this gives 23:59:30 of the day before; at noon the same window
  // leaves midnight as the start.
  if (c.DedupeWindow > 0) since = std::min(since, windowStartOf(now, c.DedupeWindow));
  return base::Time(microsOf(since));
}

Controls::Controls(const config::PushConfig& c, std::chrono::system_clock::time_point now,
                   RecentSends& recent)
    : cap_(c.FollowerDailyCap),
      window_(c.DedupeWindow),
      midnight_(microsOf(midnightOf(now))),
      windowStart_(microsOf(windowStartOf(now, c.DedupeWindow))),
      recent_(recent) {
  // A list that is set but empty still fills allowed_, and then every send is suppressed; only an
  // absent list lets all followers through.
  if (c.AllowOnly) allowed_.emplace(c.AllowOnly->begin(), c.AllowOnly->end());
}

Controls::Hold Controls::Take(const ledger::Key& key, const std::string& openid,
                              const std::string& payload) {
  Hold hold = Hold::kSend;
  if (allowed_ && !allowed_->contains(openid)) {
    hold = Hold::kSuppressed;
  } else if (cap_ > 0 || window_ > 0) {
    std::lock_guard lock(recent_.mu_);
    auto& sent = recent_.byFollower_[openid];
    const RecentSends::RowKey row = RecentSends::rowOf(key);
    int64_t today = 0;
    bool duplicate = false;
    for (const auto& [k, s] : sent) {
      if (k == row) continue;  // this very row, sent before: not another send
      if (s.at >= midnight_) ++today;
      if (window_ > 0 && s.at >= windowStart_ && s.payload == payload) duplicate = true;
    }
    // A duplicate is reported as such even when the cap is reached too. With a cap of 3, two other
    // sends today let this one through as the third; three hold it back.
    if (duplicate) {
      hold = Hold::kDuplicate;
    } else if (cap_ > 0 && today >= cap_) {
      hold = Hold::kCapped;
    } else {
      // Entered before the send is made, so that sends decided meanwhile count it; a row sent
      // again overwrites its old entry.
      sent[row] = {payload, microsOf(std::chrono::system_clock::now())};
    }
  }
  if (hold != Hold::kSend) {
    std::lock_guard lock(mu_);
    ++(hold == Hold::kSuppressed  ? held_.suppressed
       : hold == Hold::kDuplicate ? held_.duplicate
                                  : held_.capped);
  }
  return hold;
}

void Controls::Done(const ledger::Key& key, const std::string& openid, bool accepted) {
  // Without a cap or window Take entered nothing, so there is nothing to remove.
  if (accepted || (cap_ == 0 && window_ == 0)) return;
  std::lock_guard lock(recent_.mu_);
  auto it = recent_.byFollower_.find(openid);
  if (it != recent_.byFollower_.end()) it->second.erase(RecentSends::rowOf(key));
}

Controls::Held Controls::HeldBack() const {
  std::lock_guard lock(mu_);
  return held_;
}

const char* Controls::StateOf(Hold hold) {
  switch (hold) {
    case Hold::kCapped:
      return ledger::kCapped;
    case Hold::kDuplicate:
      return ledger::kDuplicate;
    case Hold::kSuppressed:
      return ledger::kSuppressed;
    case Hold::kSend:
      break;
  }
  return "";
}

std::string Controls::Why(Hold hold) const {
  switch (hold) {
    case Hold::kCapped:
      return base::format::Sprintf(
          "not sent: the follower has had %d template messages today ([push] follower_daily_cap)",
          cap_);
    case Hold::kDuplicate:
      return base::format::Sprintf(
          "not sent: the same template message was accepted for the follower within %d seconds "
          "([push] dedupe_window)",
          window_);
    case Hold::kSuppressed:
      return "not sent: the follower is not in [push] allow_only";
    case Hold::kSend:
      break;
  }
  return "";
}

}  // namespace notice::push
