// A run's writes of what its sends became: the mark of each answer, the stamps of its notices
// and the holds on the notices it sends, on a thread of its own.
//
// A sending slot hands over the mark of its answer and waits until it is committed before it
// makes its next send, so that a run killed at any moment leaves at most the sends in flight
// unrecorded (one per slot): those are the only ones sent again. The marks handed over while
// a commit is under way go together in the next one, with the stamps of their notices (at the
// first accepted send, then at most once a second, and after the notice's last answer), and
// with the letting go of the notices answered to their end: one transaction for many sends.
//
// Every write is safe to repeat and is tried again a few times when it fails (at once after a
// lost race with another instance, else after a short pause). A write that still fails makes
// the ledger broken: the run must send nothing more, since what it sent could not be recorded
// and would be sent again.
//
// Between commits the thread renews the holds of the notices being sent (see
// ledger::Sending), which is when it learns of a cancel made through another instance.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "notice/ledger/ledger.h"
#include "notice/push/job.h"
#include "notice/push/notice_run.h"
#include "notice/push/store.h"

namespace notice::push {

// Tries of a write in all, and the pause before the second (doubled before each next one).
inline constexpr int kWriteTries = 4;
inline constexpr std::chrono::milliseconds kRetryPause{50};

// Runs write up to kWriteTries times in all while it fails, at once after a lost race with
// another instance, else after a pause (failed: the error of a first try already made, which
// counts as the first); the last error.
base::Status Retried(const std::function<base::Status()>& write, base::Status failed = {});

class Committer {
 public:
  // A commit stops waiting for more marks once this many are queued.
  static constexpr size_t kMaxBatch = 256;
  // A notice sending on is stamped again after this long.
  static constexpr std::chrono::milliseconds kStampEvery{1000};
  // A commit that has not come back after this long holds back every new send too, as one
  // that failed does, until it ends.
  static constexpr std::chrono::milliseconds kSlowCommit{1000};
  // How often the holds are renewed; after a renewal that failed, none for this long.
  static constexpr std::chrono::milliseconds kRenewEvery{250};
  static constexpr std::chrono::milliseconds kRenewQuiet{1000};

  // Writers that commit at once: one for up to this many slots, one more for each as many
  // more, at most kMostWriters, so that a commit under way does not hold the next one back.
  static constexpr int64_t kSlotsAWriter = 64;
  static constexpr int64_t kMostWriters = 4;
  // A slot waits for its mark's commit for about this share of a send's time: a commit waits for
  // more marks for what is left of that share once a commit's own time is counted, at most
  // kMostGather, unless every slot is waiting for it. The more marks a commit takes, the less
  // each costs the database; the less a slot waits, the closer a run is to its ideal rate.
  static constexpr int kWaitShare = 20;
  static constexpr std::chrono::milliseconds kMostGather{5};

  // store and job must outlive the committer; owner is the run's (see ledger::Sending); slots
  // are the run's sending slots.
  Committer(Store& store, const JobSpec& job, std::string owner, int64_t slots = 1);
  // Writes what was handed over, lets go of the notices still held, and ends the thread.
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Takes the hold on a notice the run starts: false when it is cancelled. An error is the
  // database's; the notice is then sent without a hold, as before cancelling existed.
  base::StatusOr<bool> Open(const std::shared_ptr<NoticeRun>& n);
  // A send of n is handed over to the slots.
  void Handed(NoticeRun& n);
  // Every send of n has been handed over; stamp: its cycle counts as handled already (a run
  // that stopped before its stamp sent part of it), so that it is stamped even without a send.
  void Fed(const std::shared_ptr<NoticeRun>& n, bool stamp);
  // The mark of an answered (or held-back) send of n; stamps: it stamps the notice (accepted,
  // or held back); took: how long the send took. Returns once the mark is committed: false
  // when it could not be.
  bool Mark(const std::shared_ptr<NoticeRun>& n, ledger::Mark mark, bool stamps,
            std::chrono::steady_clock::duration took = {});
  // A send of n handed over and not made (the sending stopped): done with, without a mark.
  void Dropped(const std::shared_ptr<NoticeRun>& n);
  // Waits until everything handed over is written (or its write failed for good).
  void Flush();
  // Why the run must stop sending: the first write that failed for good ("the delivery ledger
  // cannot be written: ..."); empty while every write went through. While a failed commit is
  // being tried again, or one has been under way for kSlowCommit, waits for its end, so that
  // no send starts while the ledger is in doubt.
  std::string Broken();
  // Makes the ledger broken with why, as a write that failed for good would.
  void Break(std::string why);

 private:
  // What the slots waiting for their marks' commit wait on: one for the marks of a batch, set
  // and notified once, without the committer's lock, for them all; shared, so that it lives
  // until the notification is done. An int, so that it is waited for with a futex of its own
  // rather than a wait table shared by every waiting thread.
  using Waiter = std::shared_ptr<std::atomic<int>>;
  struct Entry {
    std::shared_ptr<NoticeRun> notice;
    std::optional<ledger::Mark> mark;  // none: a send dropped, or the notice fed
    bool stamps = false;
    uint64_t seq = 0;
    bool waits = false;  // a slot waits for it
  };
  // How long a commit waits for more marks; call with mu_ held.
  std::chrono::microseconds gather() const;
  void run(size_t writer);
  // The batch of entries, with the stamps and releases they bring, and the notices they touch;
  // call with mu_ held.
  Batch batchOf(std::vector<Entry>& entries, std::vector<NoticeRun*>& touched);
  // Adds n's stamp to b when it is due (last: the notice's last answers are in); call with mu_
  // held.
  void stampOf(NoticeRun& n, bool last, Batch& b);
  // Adds the letting go of n to b; call with mu_ held.
  void release(NoticeRun& n, Batch& b);
  // Writes a batch, with its tries; the last error, which breaks the ledger.
  base::Status commit(const Batch& batch);
  // Notes that writer began (now) or ended a commit; call with mu_ held.
  void writing(size_t writer, bool now);
  // Renews the holds that are due; call with mu_ held (it is let go meanwhile).
  void renew(std::unique_lock<std::mutex>& lock);

  Store& store_;
  const JobSpec& job_;
  const std::string owner_;
  const int64_t slots_;

  std::mutex mu_;
  std::condition_variable queued_, committed_, settled_;
  std::vector<Entry> queue_;
  uint64_t seq_ = 0, done_ = 0;  // entries handed over, and written or failed
  int64_t waiting_ = 0;          // slots whose marks are queued
  double sendMicros_ = 0;        // a send's time, on average lately
  double commitMicros_ = 0;      // a commit's time, on average lately
  int flushing_ = 0;
  bool gathering_ = false;  // a commit waits for more marks
  bool closing_ = false;
  int retrying_ = 0;  // failed commits being tried again
  std::string broken_;
  // What Broken asks before each send without the lock: whether anything is amiss (broken,
  // retrying), and since when (steady clock's count) the commit under way began, 0: none.
  std::atomic<bool> amiss_{false};
  std::atomic<int64_t> writingSinceCount_{0};
  std::vector<std::shared_ptr<NoticeRun>> open_;           // held and not let go of yet
  Waiter waiter_ = std::make_shared<std::atomic<int>>(0);  // for the marks queued now
  std::chrono::steady_clock::time_point nextRenewal_;
  // Each writer's commit under way since (steady clock's count), 0: none.
  std::vector<int64_t> since_;
  std::vector<std::thread> writers_;  // last: started when everything else is set
};

}  // namespace notice::push
