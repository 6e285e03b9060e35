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
      since_(static_cast<size_t>(std::clamp<int64_t>(slots_ / kSlotsAWriter + 1, 1, kMostWriters)),
             0) {
  for (size_t w = 0; w < since_.size(); ++w) writers_.emplace_back([this, w] { run(w); });
}

Committer::~Committer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : writers_) t.join();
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
  queue_.push_back({n, std::nullopt, false, ++seq_, false});
  queued_.notify_one();
}

bool Committer::Mark(const std::shared_ptr<NoticeRun>& n, ledger::Mark mark, bool stamps,
                     std::chrono::steady_clock::duration took) {
  std::unique_lock lock(mu_);
  Waiter waiter = waiter_;
  const double micros = std::chrono::duration<double, std::micro>(took).count();
  sendMicros_ = sendMicros_ == 0 ? micros : 0.9 * sendMicros_ + 0.1 * micros;
  queue_.push_back({n, std::move(mark), stamps, ++seq_, true});
  ++waiting_;
  // While a commit gathers, only what ends its wait wakes it.
  if (waiting_ >= slots_ || queue_.size() >= kMaxBatch) {
    queued_.notify_all();
  } else if (!gathering_) {
    queued_.notify_one();
  }
  lock.unlock();
  waiter->wait(0);
  return !amiss_.load() || Broken().empty();
}

std::chrono::microseconds Committer::gather() const {
  const double left = sendMicros_ / kWaitShare - commitMicros_;
  if (left <= 0) return std::chrono::microseconds(0);
  return std::min<std::chrono::microseconds>(std::chrono::microseconds(static_cast<int64_t>(left)),
                                             kMostGather);
}

void Committer::Dropped(const std::shared_ptr<NoticeRun>& n) {
  std::lock_guard lock(mu_);
  ++n->answered;
  queue_.push_back({n, std::nullopt, false, ++seq_, false});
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
  auto slow = [&] {
    const int64_t since = writingSinceCount_.load();
    return since != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - since >=
                             std::chrono::steady_clock::duration(kSlowCommit).count();
  };
  // The common case, without the lock: nothing amiss, and no commit under way for long.
  if (!amiss_.load() && !slow()) return "";
  std::unique_lock lock(mu_);
  for (;;) {
    if (retrying_ > 0) {
      settled_.wait(lock);
    } else if (slow()) {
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

Batch Committer::batchOf(std::vector<Entry>& entries, std::vector<NoticeRun*>& touched) {
  Batch b;
  b.owner = owner_;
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
  for (NoticeRun* n : touched) {
    const bool finishing = n->fed && n->answered == n->handed.load() && !n->released;
    // A notice is let go of (and stamped last) once its marks are all committed: by this batch,
    // unless another writer's batch with some of them is still under way; then by that one.
    if (finishing && n->inCommit > 0) {
      n->releasePending = true;
      n->released = true;
      stampOf(*n, false, b);
    } else {
      stampOf(*n, finishing, b);
      if (finishing) release(*n, b);
    }
    ++n->inCommit;
  }
  return b;
}

void Committer::stampOf(NoticeRun& n, bool last, Batch& b) {
  const auto now = std::chrono::steady_clock::now();
  // A notice cancelled meanwhile is left as the cancel left it.
  if (!n.unstamped || n.cancelled->load() || !n.stampable.load()) return;
  if (n.stamped && !last && now - n.lastStamp < kStampEvery) return;
  notices::Values values = StampValues(job_, n.countRead, n.message.PushLimit);
  n.unstamped = false;
  if (values.empty()) return;
  n.stamped = true;
  n.lastStamp = now;
  b.stamps.push_back({n.message.RemindTypeID, n.message.ID, std::move(values)});
}

void Committer::release(NoticeRun& n, Batch& b) {
  n.released = true;
  if (n.held) b.released.push_back({n.message.ID, n.cancelled});
}

base::Status Committer::commit(const Batch& batch) {
  // The pending rows of a notice cancelled while it was sent are closed before it is let go
  // (a cancel through the API closes them too; a status set to 0 by hand does not).
  for (const Released& r : batch.released) {
    if (r.stopped->load()) store_.CancelPending(r.messageID).IgnoreError();
  }
  if (batch.marks.empty() && batch.stamps.empty() && batch.released.empty()) return {};
  base::Status err = store_.Commit(batch);
  if (err.ok()) return err;
  {
    std::lock_guard lock(mu_);
    ++retrying_;
    amiss_ = true;
  }
  err = Retried([&] { return store_.Commit(batch); }, err);
  if (!err.ok()) Break("the delivery ledger cannot be written: " + err.message());
  std::lock_guard lock(mu_);
  --retrying_;
  amiss_ = retrying_ > 0 || !broken_.empty();
  settled_.notify_all();
  return err;
}

void Committer::writing(size_t writer, bool now) {
  since_[writer] = now ? std::chrono::steady_clock::now().time_since_epoch().count() : 0;
  int64_t oldest = 0;
  for (int64_t t : since_) {
    if (t != 0 && (oldest == 0 || t < oldest)) oldest = t;
  }
  writingSinceCount_ = oldest;
  if (!now) settled_.notify_all();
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

void Committer::run(size_t writer) {
  std::unique_lock lock(mu_);
  // One writer gathers a batch at a time; while it is written, another gathers the next.
  auto ready = [&] { return closing_ || (!queue_.empty() && !gathering_); };
  for (;;) {
    if (writer == 0) {
      // The first writer renews the holds as well.
      queued_.wait_until(lock, nextRenewal_, ready);
      if (!open_.empty() && std::chrono::steady_clock::now() >= nextRenewal_) renew(lock);
      if (open_.empty()) nextRenewal_ = std::chrono::steady_clock::now() + kRenewEvery;
    } else {
      queued_.wait(lock, ready);
    }
    if (queue_.empty() || gathering_) {
      if (closing_ && queue_.empty()) return;
      continue;
    }
    // More marks for a moment, unless every slot is waiting already.
    const auto until = std::chrono::steady_clock::now() + gather();
    gathering_ = true;
    queued_.wait_until(lock, until, [&] {
      return closing_ || flushing_ > 0 || waiting_ >= slots_ || queue_.size() >= kMaxBatch;
    });
    gathering_ = false;
    // All that is queued: at most a mark a slot, and what nobody waits for.
    std::vector<Entry> entries;
    entries.swap(queue_);
    Waiter woken = std::exchange(waiter_, std::make_shared<std::atomic<int>>(0));
    queued_.notify_all();  // the next batch may be gathered
    std::vector<NoticeRun*> touched;
    Batch batch = batchOf(entries, touched);
    writing(writer, true);
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    base::Status err = commit(batch);
    const double took =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    lock.lock();
    writing(writer, false);
    if (err.ok() && !batch.marks.empty()) {
      commitMicros_ = commitMicros_ == 0 ? took : 0.9 * commitMicros_ + 0.1 * took;
    }
    // What waited for this batch: notices whose last marks another writer committed first.
    Batch after;
    after.owner = owner_;
    for (NoticeRun* n : touched) {
      if (--n->inCommit == 0 && n->releasePending) {
        n->releasePending = false;
        stampOf(*n, true, after);
        release(*n, after);
      }
    }
    if (err.ok() && !after.released.empty()) {
      lock.unlock();
      err = commit(after);
      lock.lock();
    }
    if (!err.ok()) {
      // Not let go of: the ledger is broken, and they are let go of at the end.
      for (const Batch* b : {&batch, &after}) {
        for (const Released& r : b->released) {
          for (const auto& n : open_) {
            if (n->message.ID == r.messageID) n->released = false;
          }
        }
      }
    }
    std::erase_if(open_, [](const std::shared_ptr<NoticeRun>& n) { return n->released; });
    done_ += entries.size();
    const auto waited =
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.waits; });
    waiting_ -= waited;
    if (flushing_ > 0) committed_.notify_all();
    lock.unlock();
    if (waited > 0) {
      woken->store(1);
      woken->notify_all();
    }
    entries.clear();
    lock.lock();
  }
}

}  // namespace notice::push
