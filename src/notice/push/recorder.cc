/*
 * Splits the rows into statements and writes them on up to kParallel worker threads fed from one
 * queue. Add fills rows_ without the lock, so Add and Finish belong to one calling thread; mu_
 * guards the queue, the busy count and the first error. Finish must come last: rows still in rows_
 * at destruction are not written.
 */
#include "notice/push/recorder.h"

#include "notice/push/committer.h"

namespace notice::push {

Recorder::~Recorder() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

base::Status Recorder::write(std::vector<ledger::PendingRow>& rows) {
  return Retried([&] { return store_.RecordPending(rows, how_); });
}

void Recorder::Add(ledger::PendingRow row) {
  rows_.push_back(std::move(row));
  if (rows_.size() < kRows) return;
  std::vector<ledger::PendingRow> full;
  full.swap(rows_);
  hand(std::move(full));
}

void Recorder::hand(std::vector<ledger::PendingRow> rows) {
  std::unique_lock lock(mu_);
  if (!err_.ok()) return;  // the recording has failed: the rest is not written
  if (workers_.size() < kParallel) workers_.emplace_back([this] { work(); });
  // Queued and running statements count together: with kParallel at 2, a third full list waits
  // here until a write ends.
  space_.wait(lock, [&] { return queue_.size() + busy_ < kParallel; });
  queue_.push_back(std::move(rows));
  ready_.notify_one();
}

void Recorder::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // Closing alone does not end a worker: lists still queued are written first.
    if (queue_.empty()) return;
    std::vector<ledger::PendingRow> rows = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    base::Status err = write(rows);
    lock.lock();
    --busy_;
    if (!err.ok() && err_.ok()) err_ = err;
    space_.notify_one();
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

base::Status Recorder::Finish() {
  // A list of one statement is written on the caller's thread.
  if (!rows_.empty()) {
    std::vector<ledger::PendingRow> rest;
    rest.swap(rows_);
    bool alone;
    {
      std::lock_guard lock(mu_);
      // Without workers no full list was queued: 300 rows are written here, while 1200 leave 200
      // for a worker.
      alone = workers_.empty();
    }
    if (alone) {
      base::Status err = write(rest);
      std::lock_guard lock(mu_);
      if (!err.ok() && err_.ok()) err_ = err;
    } else {
      hand(std::move(rest));
    }
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  return err_;
}

}  // namespace notice::push
