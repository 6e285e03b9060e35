#include "notice/push/dispatcher.h"

#include <algorithm>

#include "base/json/value.h"
#include "base/metrics/metrics.h"
#include "notice/push/committer.h"
#include "notice/push/quota.h"
#include "notice/push/refusals.h"
#include "notice/push/trace.h"
#include "notice/push/width.h"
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
                       Controls* controls, Limits limits)
    : job_(job),
      sender_(sender),
      committer_(committer),
      trace_(trace),
      concurrency_(std::max<int64_t>(1, concurrency)),
      rules_(std::move(rules)),
      counts_(counts),
      controls_(controls),
      limits_(limits) {}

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
      const bool unproven = limits_.classified && !s.notice->proven.load();
      committer_.Dropped(s.notice);
      settled(*s.notice, unproven);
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

bool Dispatcher::TemplateProven(const NoticeRun& n) {
  std::lock_guard lock(mu_);
  return provenTemplates_.contains(TemplateOf(n.payload));
}

void Dispatcher::AwaitProof(NoticeRun& n) {
  std::unique_lock lock(mu_);
  while (!n.proven.load() && !n.refused.load() && n.settled.load() < n.handed.load() &&
         !stopped_.load()) {
    // A stop rule sets stopped_ without a word to this wait: it looks again now and then.
    proof_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Dispatcher::settled(NoticeRun& n, bool unproven) {
  if (!limits_.classified) return;
  n.settled.fetch_add(1);
  if (!unproven) return;
  { std::lock_guard lock(mu_); }  // the waiter looks, or waits already
  proof_.notify_all();
}

void Dispatcher::send(const Send& s) {
  NoticeRun& n = *s.notice;
  const model::Message& m = n.message;
  const bool unproven = limits_.classified && !n.proven.load();
  if (n.cancelled->load()) {
    committer_.Mark(s.notice,
                    {s.key,
                     s.to,
                     ledger::kCancelled,
                     {std::nullopt, ledger::kCancelledErrmsg, {}},
                     std::nullopt,
                     s.rowID},
                    false);
    settled(n, unproven);
    return;
  }
  if (limits_.classified && n.refused.load()) {
    rejectRefused(s);
    settled(n, unproven);
    return;
  }
  if (controls_) {
    if (Controls::Hold hold =
            controls_->Take(s.key, s.to, s.payload.empty() ? m.MsgContent : s.payload);
        hold != Controls::Hold::kSend) {
      holdBack(s, hold);
      settled(n, unproven);
      return;
    }
  }
  const bool grouped = concurrency_ > 1;
  std::string text = n.texts.Json(s.to, s.payload);
  std::string shown;
  if (job_.tracesPayload) shown = n.texts.Shown(s.to, s.payload);
  if (limits_.clientMsgID) {
    // The same on every instance and after a restart: a repeat within the platform's window is
    // dropped by it.
    const std::string id = ClientMsgID(s.key);
    text = WithClientMsgID(text, n.payload, id);
    if (job_.tracesPayload) shown = ShownWithClientMsgID(shown, n.payload, id);
  }
  // Not made after all (the sending stopped while it waited for its turn): its row stays
  // pending.
  auto drop = [&] {
    if (controls_) controls_->Done(s.key, s.to, false);
    committer_.Dropped(s.notice);
    settled(n, unproven);
  };
  wx::Answer answer;
  ledger::SendResult result;
  Refusal refusal = Refusal::kNone;
  std::chrono::steady_clock::duration took{};
  // A throttled send is tried again, after the width's pause, a few times at most.
  for (int tries = 1;; ++tries) {
    std::optional<Width::Ticket> ticket;
    if (limits_.width) {
      ticket = limits_.width->Enter([this] { return stopping(); });
      if (!ticket) return drop();
    }
    if (limits_.rate && !limits_.rate->Take([this] { return stopping(); })) {
      if (ticket) limits_.width->Leave(*ticket, Width::Outcome::kOther);
      return drop();
    }
    if (job_.tracesPayload && !grouped) trace_.Payload(shown, text);
    const auto sentAt = std::chrono::steady_clock::now();
    answer = sender_.MsgTemplate(text);
    took = std::chrono::steady_clock::now() - sentAt;
    result = readAnswer(answer);
    refusal = answer.Err.ok() ? Refusal::kNone
              : limits_.clientMsgID && RepeatOfAccepted(result)
                  ? Refusal::kNone  // the platform accepted it before, and dropped this repeat
              : limits_.classified              ? ClassOf(answer, result)
              : result.Errcode == kQuotaErrcode ? Refusal::kQuota
                                                : Refusal::kOther;
    if (ticket) {
      limits_.width->Leave(*ticket, refusal == Refusal::kNone        ? Width::Outcome::kAccepted
                                    : refusal == Refusal::kThrottled ? Width::Outcome::kThrottled
                                                                     : Width::Outcome::kOther);
    }
    const bool refused = !answer.Err.ok();
    if (grouped) {
      Trace::Lines lines;
      if (job_.tracesPayload) lines.Payload(shown, text);
      lines.Answer(answer.Body);
      if (refused && job_.repeatsRefusal) lines.Answer(answer.Body);
      trace_.Write(lines);
    } else {
      trace_.Answer(answer.Body);
      if (refused && job_.repeatsRefusal) trace_.Answer(answer.Body);
    }
    if (refusal != Refusal::kThrottled) break;
    if (counts_.throttled) counts_.throttled->Inc();
    if (tries >= kThrottledTries || stopping()) break;
  }
  const bool accepted = refusal == Refusal::kNone;
  const bool quota = refusal == Refusal::kQuota;
  const bool rejected = refusal == Refusal::kRecipient || refusal == Refusal::kNotice;
  // Throttled to the end of its tries: it waits with the recipients not sent yet.
  const bool waits = quota || refusal == Refusal::kThrottled;
  if (quota && !stopped_.exchange(true)) {
    // Every instance pauses: the row is written before the line, outside the lines' lock.
    std::optional<std::chrono::system_clock::time_point> until;
    if (limits_.quota) until = limits_.quota->Exhausted(std::chrono::system_clock::now());
    std::lock_guard lock(out_);
    if (until) {
      trace_.QuotaPaused(job_, *until);
    } else {
      trace_.Quota(job_, kQuotaErrcode);
    }
  }
  if (accepted) {
    throttledOut_ = 0;
  } else if (refusal == Refusal::kThrottled && ++throttledOut_ >= kThrottledOut &&
             !stopped_.exchange(true)) {
    std::lock_guard lock(out_);
    trace_.ThrottledOut(job_, kThrottledOut);
  }
  if (refusal == Refusal::kNotice && !n.refused.load()) {
    std::lock_guard lock(out_);
    if (!n.refused.load()) {
      n.refusal = result;
      n.refused = true;
      trace_.NoticeRefused(job_, m.ID, result);
    }
  }
  // An answer about the recipient, or the send's acceptance, says the notice itself fits, and
  // its template for the run's other notices.
  if (limits_.classified &&
      (accepted || refusal == Refusal::kRecipient || refusal == Refusal::kOther) &&
      !n.proven.exchange(true)) {
    std::lock_guard lock(mu_);
    provenTemplates_.insert(TemplateOf(n.payload));
  }
  settled(n, unproven);
  if (controls_) controls_->Done(s.key, s.to, accepted);
  if (accepted) {
    if (counts_.ok) counts_.ok->Inc();
  } else if (rejected && counts_.rejected) {
    counts_.rejected->Inc();
  } else if (refusal != Refusal::kThrottled && counts_.failed) {
    counts_.failed->Inc();
  }
  if (rejected && counts_.deliveriesRejected) counts_.deliveriesRejected->Inc();
  // The notice is stamped with the marks of its accepted sends (see Committer), and of its
  // recipients rejected for good. A mark that cannot be written stops the sending (the ledger
  // is broken; see stopping()). The recipient of a send refused for the quota, or throttled,
  // was not refused itself: it waits with the others.
  committer_.Mark(
      s.notice,
      {s.key, s.to,
       accepted   ? ledger::kSent
       : waits    ? ledger::kPending
       : rejected ? ledger::kRejected
                  : ledger::kFailed,
       std::move(result), waits ? std::nullopt : std::optional(base::Time::Now()), s.rowID},
      accepted || rejected, took);
  if (limits_.quota && !quota) limits_.quota->WhileSending();
}

void Dispatcher::rejectRefused(const Send& s) {
  if (counts_.deliveriesRejected) counts_.deliveriesRejected->Inc();
  ledger::SendResult why = s.notice->refusal;
  why.MsgID.reset();
  committer_.Mark(s.notice, {s.key, s.to, ledger::kRejected, std::move(why), std::nullopt, s.rowID},
                  true);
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
