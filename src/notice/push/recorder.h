// The recording of a cycle's recipients as pending before its first send: rows go to the
// ledger in statements of ledger::Deliveries::kRowsPerStatement, up to kParallel statements at
// once (on threads of the recorder's own, started when a long list needs them), so that a
// million recipients are recorded in seconds and the memory held is a few statements' rows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/status.h"
#include "notice/ledger/ledger.h"
#include "notice/push/store.h"

namespace notice::push {

class Recorder {
 public:
  static constexpr size_t kRows = 500;    // rows a statement
  static constexpr size_t kParallel = 2;  // statements at once

  // store must outlive the recorder; how as Store::RecordPending.
  Recorder(Store& store, ledger::Recording how) : store_(store), how_(how) {}
  // Waits for the statements under way.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Records row with the others; waits while kParallel statements are under way.
  void Add(ledger::PendingRow row);
  // Records the rows added last and waits for every statement: the first write that failed
  // after its tries.
  base::Status Finish();

 private:
  void hand(std::vector<ledger::PendingRow> rows);
  void work();
  base::Status write(std::vector<ledger::PendingRow>& rows);

  Store& store_;
  const ledger::Recording how_;
  std::vector<ledger::PendingRow> rows_;  // the statement being filled

  std::mutex mu_;
  std::condition_variable ready_, space_, idle_;
  std::deque<std::vector<ledger::PendingRow>> queue_;
  size_t busy_ = 0;
  bool closing_ = false;
  base::Status err_;
  std::vector<std::thread> workers_;
};

}  // namespace notice::push
