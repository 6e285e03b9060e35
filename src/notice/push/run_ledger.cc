#include "notice/push/run_ledger.h"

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
  base::Status first;
  for (const auto& [messageID, cycle] : plan.superseded) {
    base::Status err = store_.SupersedePending(messageID, cycle);
    if (first.ok()) first = err;
  }
  base::Status err = store_.RecordPending(plan.cycles);
  if (first.ok()) first = err;
  return first;
}

base::Status RunLedger::Stamp(const model::Message& m, const notices::Values& values) {
  return store_.Stamp(m, values);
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
    lock.unlock();
    // A failure leaves the rows pending; the database layer's trace shows why.
    store_.RecordMarks(batch).IgnoreError();
    lock.lock();
    done_ += batch.size();
    written_.notify_all();
  }
}

}  // namespace notice::push
