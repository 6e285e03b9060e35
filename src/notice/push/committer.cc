#include "notice/push/committer.h"

#include <algorithm>

#include "mysql/mysql.h"
#include "notice/push/refusals.h"

namespace notice::push {

base::Status Retried(const std::function<base::Status()>& write, base::Status err) {
  if (err.ok()) err = write();
  int tries = 1;
  for (auto pause = kRetryPause; !err.ok() && tries < kWriteTries; ++tries) {
    if (!mysql::IsLostRace(err)) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
    err = write();
  }
  return err;
}

Committer::Committer(Store& store, const JobSpec& job, std::string owner, int64_t slots)
    : store_(store),
      job_(job),
      owner_(std::move(owner)),
      slots_(std::max<int64_t>(1, slots)),
      nextRenewal_(std::chrono::steady_clock::now() + kRenewEvery),
      thread_([this] { run(); }) {}

Committer::~Committer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_.notify_all();
  thread_.join();
  // Notices the run ended before their last answer was recorded (it stopped, or the ledger
  // broke): let go of, as far as the database lets; else their holds run out (kStale).
  for (const std::shared_ptr<NoticeRun>& n : open_) {
    store_.Release({n->message.ID, n->cancelled}, owner_).IgnoreError();
  }
}

base::StatusOr<bool> Committer::Open(const std::shared_ptr<NoticeRun>& n) {
  base::StatusOr<bool> held = store_.Hold(n->message.ID, owner_, n->cancelled);
  if (!held.ok() || !*held) return held;
  std::lock_guard lock(mu_);
  n->held = true;
  open_.push_back(n);
  return true;
}

void Committer::Handed(NoticeRun& n) { ++n.handed; }

void Committer::Fed(const std::shared_ptr<NoticeRun>& n, bool stamp) {
  std::lock_guard lock(mu_);
  n->fed = true;
  if (stamp) n->unstamped = true;
  queue_.push_back({n, std::nullopt, false, ++seq_});
  queued_.notify_one();
}

bool Committer::Mark(const std::shared_ptr<NoticeRun>& n, ledger::Mark mark, bool stamps,
                     std::chrono::steady_clock::duration took) {
  Waiter waiter;
  std::unique_lock lock(mu_);
  const double micros = std::chrono::duration<double, std::micro>(took).count();
  sendMicros_ = sendMicros_ == 0 ? micros : 0.9 * sendMicros_ + 0.1 * micros;
  queue_.push_back({n, std::move(mark), stamps, ++seq_, &waiter});
  ++waiting_;
  // While a commit gathers, only what ends its wait wakes it.
  if (!gathering_ || waiting_ >= slots_ || queue_.size() >= kMaxBatch) queued_.notify_one();
  waiter.cv.wait(lock, [&] { return waiter.done; });
  return broken_.empty();
}

std::chrono::microseconds Committer::gather() const {
  const auto share = std::chrono::microseconds(static_cast<int64_t>(sendMicros_ / kGatherShare));
  return std::min<std::chrono::microseconds>(share, kMostGather);
}

void Committer::Dropped(const std::shared_ptr<NoticeRun>& n) {
  std::lock_guard lock(mu_);
  ++n->answered;
  queue_.push_back({n, std::nullopt, false, ++seq_});
  queued_.notify_one();
}

void Committer::Flush() {
  std::unique_lock lock(mu_);
  ++flushing_;
  queued_.notify_one();
  committed_.wait(lock, [&] { return done_ == seq_; });
  --flushing_;
}

std::string Committer::Broken() {
  // The common case, without the lock: nothing amiss, and no commit under way for long.
  const int64_t since = writingSinceCount_.load();
  if (!amiss_.load() &&
      (since == 0 || std::chrono::steady_clock::now().time_since_epoch().count() - since <
                         std::chrono::steady_clock::duration(kSlowCommit).count())) {
    return "";
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (retrying_) {
      settled_.wait(lock);
    } else if (writingSince_ && std::chrono::steady_clock::now() - *writingSince_ >= kSlowCommit) {
      settled_.wait_for(lock, kSlowCommit);
    } else {
      return broken_;
    }
  }
}

void Committer::Break(std::string why) {
  std::lock_guard lock(mu_);
  if (broken_.empty()) broken_ = std::move(why);
  amiss_ = true;
}

Batch Committer::batchOf(std::vector<Entry>& entries) {
  Batch b;
  b.owner = owner_;
  std::vector<NoticeRun*> touched;
  for (Entry& e : entries) {
    NoticeRun& n = *e.notice;
    if (std::find(touched.begin(), touched.end(), &n) == touched.end()) touched.push_back(&n);
    if (!e.mark) continue;  // counted when it came
    ++n.answered;
    if (e.stamps) n.unstamped = true;
    const ledger::Mark& m = *e.mark;
    // A recipient refused for good is remembered for the notice's later cycles.
    if (m.State == ledger::kRejected && m.Result.Errcode &&
        ClassOfErrcode(*m.Result.Errcode) == Refusal::kRecipient) {
      b.rejections.push_back(
          {m.key.MessageID, m.key.Position, m.OpenID, *m.Result.Errcode, m.Result.Errmsg});
    }
    b.marks.push_back(std::move(*e.mark));
  }
  const auto now = std::chrono::steady_clock::now();
  for (NoticeRun* n : touched) {
    const bool finishing = n->fed && n->answered == n->handed.load() && !n->released;
    // A notice cancelled meanwhile is left as the cancel left it.
    if (n->unstamped && !n->cancelled->load() && n->stampable.load() &&
        (!n->stamped || finishing || now - n->lastStamp >= kStampEvery)) {
      notices::Values values = StampValues(job_, n->countRead, n->message.PushLimit);
      n->unstamped = false;
      if (!values.empty()) {
        n->stamped = true;
        n->lastStamp = now;
        b.stamps.push_back({n->message.RemindTypeID, n->message.ID, std::move(values)});
      }
    }
    if (finishing) {
      n->released = true;
      if (n->held) b.released.push_back({n->message.ID, n->cancelled});
    }
  }
  return b;
}

void Committer::renew(std::unique_lock<std::mutex>& lock) {
  nextRenewal_ = std::chrono::steady_clock::now() + kRenewEvery;
  std::vector<std::shared_ptr<NoticeRun>> open;
  for (const auto& n : open_) {
    if (!n->released) open.push_back(n);
  }
  lock.unlock();
  bool failed = false;
  for (const auto& n : open) {
    base::StatusOr<bool> held = store_.Renew(n->message.ID, owner_);
    // A renewal that fails sends on, as before cancelling existed; the database's trace shows
    // why, and for a while none is tried.
    if (!held.ok()) {
      failed = true;
      break;
    }
    if (!*held) n->cancelled->store(true);
  }
  lock.lock();
  if (failed) nextRenewal_ = std::chrono::steady_clock::now() + kRenewQuiet;
}

void Committer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait_until(lock, nextRenewal_, [&] { return closing_ || !queue_.empty(); });
    if (!open_.empty() && std::chrono::steady_clock::now() >= nextRenewal_) renew(lock);
    if (open_.empty()) nextRenewal_ = std::chrono::steady_clock::now() + kRenewEvery;
    if (queue_.empty()) {
      if (closing_) return;
      continue;
    }
    // More marks for a moment, unless every slot is waiting already.
    const auto until = std::chrono::steady_clock::now() + gather();
    gathering_ = true;
    queued_.wait_until(lock, until, [&] {
      return closing_ || flushing_ > 0 || waiting_ >= slots_ || queue_.size() >= kMaxBatch;
    });
    gathering_ = false;
    std::vector<Entry> entries;
    if (queue_.size() <= kMaxBatch) {
      entries.swap(queue_);
    } else {
      entries.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + kMaxBatch));
      queue_.erase(queue_.begin(), queue_.begin() + kMaxBatch);
    }
    const uint64_t last = entries.back().seq;
    Batch batch = batchOf(entries);
    writingSince_ = std::chrono::steady_clock::now();
    writingSinceCount_ = writingSince_->time_since_epoch().count();
    lock.unlock();
    // The pending rows of a notice cancelled while it was sent are closed before it is let go
    // (a cancel through the API closes them too; a status set to 0 by hand does not).
    for (const Released& r : batch.released) {
      if (r.stopped->load()) store_.CancelPending(r.messageID).IgnoreError();
    }
    base::Status err;
    if (!batch.marks.empty() || !batch.stamps.empty() || !batch.released.empty()) {
      err = store_.Commit(batch);
      if (!err.ok()) {
        lock.lock();
        retrying_ = true;
        amiss_ = true;
        lock.unlock();
        err = Retried([&] { return store_.Commit(batch); }, err);
        if (!err.ok()) Break("the delivery ledger cannot be written: " + err.message());
        lock.lock();
        retrying_ = false;
        amiss_ = !broken_.empty();
        lock.unlock();
      }
    }
    lock.lock();
    if (err.ok()) {
      std::erase_if(open_, [](const std::shared_ptr<NoticeRun>& n) { return n->released; });
    } else {
      for (const Released& r : batch.released) {
        for (const auto& n : open_) {
          if (n->message.ID == r.messageID) n->released = false;  // let go of at the end
        }
      }
    }
    writingSince_.reset();
    writingSinceCount_ = 0;
    settled_.notify_all();
    done_ = last;
    for (Entry& e : entries) {
      if (!e.waiter) continue;
      --waiting_;
      e.waiter->done = true;
      e.waiter->cv.notify_one();
    }
    if (flushing_ > 0) committed_.notify_all();
  }
}

}  // namespace notice::push
