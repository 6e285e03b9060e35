#include "notice/push/run_ledger.h"

#include <thread>

#include "mysql/mysql.h"
#include "notice/push/plan.h"
#include "notice/push/store.h"

namespace notice::push {

RunLedger::RunLedger(Store& store) : store_(store), writer_([this] { writeMarks(); }) {}

RunLedger::~RunLedger() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  marked_.notify_all();
  writer_.join();
}

base::Status RunLedger::Open(const Plan& plan) {
  // Without these rows the sends go out all the same, and their marks write the rows whole:
  // a failure here does not break the ledger.
  base::Status first;
  for (const auto& [messageID, cycle] : plan.superseded) {
    base::Status err = mysql::RepeatOnLostRace([&] {
                         return mysql::Outcome{store_.SupersedePending(messageID, cycle)};
                       }).Err;
    if (first.ok()) first = err;
  }
  base::Status err = mysql::RepeatOnLostRace([&] {
                       return mysql::Outcome{store_.RecordPending(plan.cycles)};
                     }).Err;
  if (first.ok()) first = err;
  return first;
}

base::Status RunLedger::Stamp(const model::Message& m, const notices::Values& values) {
  return retried([&] { return store_.Stamp(m, values); }, "the notice's stamp cannot be written");
}

base::Status RunLedger::retried(const std::function<base::Status()>& write, std::string_view what,
                                base::Status err) {
  if (err.ok()) err = write();  // else the caller's own try was the first
  int tries = 1;
  for (auto pause = kRetryPause; !err.ok() && tries < kWriteTries; ++tries) {
    if (!mysql::IsLostRace(err)) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
    err = write();
  }
  if (err.ok()) return err;
  std::lock_guard lock(mu_);
  if (broken_.empty()) broken_ = std::string(what) + ": " + err.message();
  return err;
}

std::string RunLedger::Broken() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (retryingMarks_) {
      settled_.wait(lock);
    } else if (writingSince_ && std::chrono::steady_clock::now() - *writingSince_ >= kSlowMarks) {
      settled_.wait_for(lock, kSlowMarks);
    } else {
      return broken_;
    }
  }
}

void RunLedger::Mark(ledger::Mark mark) {
  std::lock_guard lock(mu_);
  marks_.push_back(std::move(mark));
  ++handed_;
  marked_.notify_one();
}

void RunLedger::Flush() {
  std::unique_lock lock(mu_);
  ++flushing_;
  marked_.notify_all();
  written_.wait(lock, [&] { return done_ == handed_; });
  --flushing_;
}

void RunLedger::writeMarks() {
  std::unique_lock lock(mu_);
  for (;;) {
    marked_.wait(lock, [&] { return closing_ || !marks_.empty(); });
    if (marks_.empty()) return;
    // A few milliseconds' marks make one statement rather than one each.
    marked_.wait_for(lock, kMarksGather,
                     [&] { return closing_ || flushing_ > 0 || marks_.size() >= kMarksBatch; });
    std::vector<ledger::Mark> batch;
    batch.swap(marks_);
    writingSince_ = std::chrono::steady_clock::now();
    lock.unlock();
    // A failure leaves the rows pending and breaks the ledger; the database layer's trace
    // shows why.
    base::Status err = store_.RecordMarks(batch);
    lock.lock();
    if (!err.ok()) {
      retryingMarks_ = true;
      lock.unlock();
      retried([&] { return store_.RecordMarks(batch); }, "the delivery ledger cannot be written",
              err)
          .IgnoreError();
      lock.lock();
      retryingMarks_ = false;
    }
    writingSince_.reset();
    settled_.notify_all();
    done_ += batch.size();
    written_.notify_all();
  }
}

}  // namespace notice::push
