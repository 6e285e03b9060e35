#include "notice/push/controls.h"

#include <time.h>

#include "base/format/format.h"

namespace notice::push {
namespace {

// Local midnight of t's day.
std::chrono::system_clock::time_point midnightOf(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

base::Time timeOf(std::chrono::system_clock::time_point t) {
  return base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

}  // namespace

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
  if (c.DedupeWindow > 0) since = std::min(since, now - std::chrono::seconds(c.DedupeWindow));
  return timeOf(since);
}

Controls::Controls(const config::PushConfig& c, std::chrono::system_clock::time_point now,
                   const std::vector<ledger::AcceptedSend>& history)
    : cap_(c.FollowerDailyCap), window_(c.DedupeWindow) {
  if (c.AllowOnly) allowed_.emplace(c.AllowOnly->begin(), c.AllowOnly->end());
  const auto midnight = timeOf(midnightOf(now)).Point();
  const auto windowStart = timeOf(now - std::chrono::seconds(window_)).Point();
  for (const ledger::AcceptedSend& a : history) {
    if (cap_ > 0 && a.SentAt.Point() >= midnight) ++today_[a.OpenID];
    if (window_ > 0 && a.SentAt.Point() >= windowStart) recent_.insert({a.OpenID, a.Payload});
  }
}

Controls::Hold Controls::Take(const std::string& openid, const std::string& payload) {
  std::lock_guard lock(mu_);
  if (allowed_ && !allowed_->contains(openid)) {
    ++held_.suppressed;
    return Hold::kSuppressed;
  }
  if (window_ > 0 && recent_.contains({openid, payload})) {
    ++held_.duplicate;
    return Hold::kDuplicate;
  }
  if (cap_ > 0 && today_[openid] >= cap_) {
    ++held_.capped;
    return Hold::kCapped;
  }
  if (cap_ > 0) ++today_[openid];
  if (window_ > 0) recent_.insert({openid, payload});
  return Hold::kSend;
}

void Controls::Done(const std::string& openid, const std::string& payload, bool accepted) {
  if (accepted) return;
  std::lock_guard lock(mu_);
  if (cap_ > 0) --today_[openid];
  if (window_ > 0) recent_.erase({openid, payload});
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
