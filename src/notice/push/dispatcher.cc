#include "notice/push/dispatcher.h"

#include <algorithm>

#include "base/json/value.h"
#include "base/metrics/metrics.h"
#include "notice/push/committer.h"
#include "notice/push/trace.h"
#include "wx/account.h"

namespace notice::push {
namespace {

// What an answer says, as the ledger keeps it: its errcode, errmsg and msgid, or the failure
// when no answer says why.
ledger::SendResult readAnswer(const wx::Answer& a) {
  ledger::SendResult r;
  nlohmann::json v = nlohmann::json::parse(a.Body, nullptr, /*allow_exceptions=*/false);
  if (v.is_object()) {
    if (auto it = v.find("errcode"); it != v.end() && it->is_number_integer()) {
      r.Errcode = it->get<int64_t>();
    }
    if (auto it = v.find("errmsg"); it != v.end() && it->is_string()) {
      r.Errmsg = it->get<std::string>();
    }
    if (auto it = v.find("msgid"); it != v.end() && it->is_number_integer()) {
      r.MsgID = it->get<int64_t>();
    }
  }
  if (!a.Err.ok() && !r.Errcode) r.Errmsg = a.Err.message();
  return r;
}

}  // namespace

Dispatcher::Dispatcher(const JobSpec& job, wx::TemplateSender& sender, Committer& committer,
                       Trace& trace, int64_t concurrency, StopRules rules, SendCounters counts,
                       Controls* controls)
    : job_(job),
      sender_(sender),
      committer_(committer),
      trace_(trace),
      concurrency_(std::max<int64_t>(1, concurrency)),
      rules_(std::move(rules)),
      counts_(counts),
      controls_(controls) {}

Dispatcher::~Dispatcher() {
  Drain();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Dispatcher::Begin(const model::Message& m, std::string_view recipients) {
  std::lock_guard lock(out_);
  trace_.Notice(m, recipients);
}

bool Dispatcher::Dispatch(Send s) {
  if (stopping()) return false;
  committer_.Handed(*s.notice);
  if (concurrency_ == 1) {
    send(s);
    return true;
  }
  std::unique_lock lock(mu_);
  if (workers_.empty()) {
    for (int64_t i = 0; i < concurrency_; ++i) workers_.emplace_back([this] { work(); });
  }
  // The queue holds no more than the threads can take twice, so that a stop leaves little
  // behind; once full, it is filled again when half of it is taken, not after each send.
  const size_t most = 2 * static_cast<size_t>(concurrency_);
  if (queue_.size() >= most) {
    space_.wait(lock, [&] { return queue_.size() <= most / 2; });
  }
  queue_.push_back(std::move(s));
  ready_.notify_one();
  return true;
}

void Dispatcher::Drain() {
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  }
  committer_.Flush();
  // The last sends' stamps and marks may be the ones that failed: said all the same.
  unrecorded();
}

bool Dispatcher::unrecorded() {
  // What cannot be recorded would be sent again by a later run.
  std::string why = committer_.Broken();
  if (why.empty() && rules_.leaseUnrenewable) {
    if (std::string lease = rules_.leaseUnrenewable(); !lease.empty()) {
      why = "its lease cannot be renewed: " + lease;
    }
  }
  if (why.empty()) return false;
  if (!stopped_.exchange(true)) {
    std::lock_guard lock(out_);
    trace_.CannotRecord(job_, why);
  }
  return true;
}

void Dispatcher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Send s = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    if (queue_.size() == static_cast<size_t>(concurrency_)) space_.notify_one();
    lock.unlock();
    if (stopping()) {
      committer_.Dropped(s.notice);
    } else {
      send(s);
    }
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

bool Dispatcher::stopping() {
  if (stopped_.load()) return true;
  if (rules_.stop.stop_requested() && !stopped_.exchange(true)) {
    std::lock_guard lock(out_);
    trace_.StopRequested();
    return true;
  }
  if (rules_.leaseLost && rules_.leaseLost() && !stopped_.exchange(true)) {
    std::lock_guard lock(out_);
    trace_.LeaseLost(job_);
    return true;
  }
  if (unrecorded()) return true;
  if (rules_.quietBegan && rules_.quietBegan() && !stopped_.exchange(true)) {
    std::lock_guard lock(out_);
    if (rules_.stoppedForQuiet) rules_.stoppedForQuiet();
    return true;
  }
  return stopped_.load();
}

void Dispatcher::send(const Send& s) {
  const model::Message& m = s.notice->message;
  if (s.notice->cancelled->load()) {
    committer_.Mark(s.notice,
                    {s.key,
                     s.to,
                     ledger::kCancelled,
                     {std::nullopt, ledger::kCancelledErrmsg, {}},
                     std::nullopt,
                     s.rowID},
                    false);
    return;
  }
  if (controls_) {
    if (Controls::Hold hold =
            controls_->Take(s.key, s.to, s.payload.empty() ? m.MsgContent : s.payload);
        hold != Controls::Hold::kSend) {
      holdBack(s, hold);
      return;
    }
  }
  const bool grouped = concurrency_ > 1;
  const std::string text = s.notice->texts.Json(s.to, s.payload);
  std::string shown;
  if (job_.tracesPayload) shown = s.notice->texts.Shown(s.to, s.payload);
  if (job_.tracesPayload && !grouped) trace_.Payload(shown, text);
  const auto sentAt = std::chrono::steady_clock::now();
  wx::Answer answer = sender_.MsgTemplate(text);
  const auto took = std::chrono::steady_clock::now() - sentAt;
  const bool accepted = answer.Err.ok();
  ledger::SendResult result = readAnswer(answer);
  const bool quota = !accepted && result.Errcode == kQuotaErrcode;
  if (grouped) {
    Trace::Lines lines;
    if (job_.tracesPayload) lines.Payload(shown, text);
    lines.Answer(answer.Body);
    if (!accepted && job_.repeatsRefusal) lines.Answer(answer.Body);
    trace_.Write(lines);
  } else {
    trace_.Answer(answer.Body);
    if (!accepted && job_.repeatsRefusal) trace_.Answer(answer.Body);
  }
  if (quota && !stopped_.exchange(true)) {
    std::lock_guard lock(out_);
    trace_.Quota(job_, kQuotaErrcode);
  }
  if (controls_) controls_->Done(s.key, s.to, accepted);
  if (accepted) {
    if (counts_.ok) counts_.ok->Inc();
  } else if (counts_.failed) {
    counts_.failed->Inc();
  }
  // The notice is stamped with the marks of its accepted sends (see Committer). A mark that
  // cannot be written stops the sending (the ledger is broken; see stopping()). The recipient
  // of a send refused for the quota was not refused itself: it waits with the others.
  committer_.Mark(
      s.notice,
      {s.key, s.to,
       accepted ? ledger::kSent
       : quota  ? ledger::kPending
                : ledger::kFailed,
       std::move(result), quota ? std::nullopt : std::optional(base::Time::Now()), s.rowID},
      accepted, took);
}

void Dispatcher::holdBack(const Send& s, Controls::Hold hold) {
  base::metrics::Counter* count = hold == Controls::Hold::kCapped      ? counts_.capped
                                  : hold == Controls::Hold::kDuplicate ? counts_.duplicate
                                                                       : counts_.suppressed;
  if (count) count->Inc();
  // Handled for its cycle: the notice is not due again for it, and is stamped as after a send.
  committer_.Mark(s.notice,
                  {s.key,
                   s.to,
                   Controls::StateOf(hold),
                   {std::nullopt, controls_->Why(hold), {}},
                   std::nullopt,
                   s.rowID},
                  true);
}

}  // namespace notice::push
