// A run's delivery ledger: records the due cycles before the first send, stamps the notice of
// each accepted send, and hands each send's mark to a writer thread of its own, which gathers
// the marks of a few milliseconds into one statement so that no send waits for the ledger.
//
// Every write is safe to repeat and is tried again a few times when it fails (at once after a
// lost race with another instance, else after a short pause). A write that still fails makes
// the ledger broken: the run must send nothing more, since what it sent could not be recorded
// and would be sent again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "notice/ledger/ledger.h"
#include "notice/notices/pushes.h"

namespace notice::push {

class Store;
struct Plan;

class RunLedger {
 public:
  // The marks are written when this many have come, or this long after the first.
  static constexpr size_t kMarksBatch = 200;
  static constexpr std::chrono::milliseconds kMarksGather{5};
  // A mark statement that has not come back after this long holds back every new send too,
  // as one that failed does, until it ends.
  static constexpr std::chrono::milliseconds kSlowMarks{1000};
  // Tries of a write in all, and the pause before the second (doubled before each next one).
  static constexpr int kWriteTries = 4;
  static constexpr std::chrono::milliseconds kRetryPause{50};

  // store must outlive the ledger.
  explicit RunLedger(Store& store);
  // Writes the marks handed over and ends the writer.
  ~RunLedger();
  RunLedger(const RunLedger&) = delete;
  RunLedger& operator=(const RunLedger&) = delete;

  // Closes the pending rows of the due notices' older cycles and records the due cycles'
  // recipients as pending; the first failure.
  base::Status Open(const Plan& plan);
  // Stamps the notice of an accepted send.
  base::Status Stamp(const model::Message& m, const notices::Values& values);
  // Hands a send's mark to the writer. A mark is at most a few milliseconds and one statement
  // behind its answer: a run that dies loses the marks of the sends answered in that time,
  // which stay pending and are sent again.
  void Mark(ledger::Mark mark);
  // Writes the marks handed over at once, without the gathering wait, and waits until each
  // is written (or its statement failed).
  void Flush();
  // Why the run must stop sending: the first write that failed for good ("the delivery ledger
  // cannot be written: ..."); empty while every write went through. While a failed mark is
  // being tried again, or has been under way for kSlowMarks, waits for its end, so that no
  // send starts while the ledger is in doubt.
  std::string Broken();

 private:
  void writeMarks();
  // Runs write up to kWriteTries times in all while it fails (failed: the error of a try the
  // caller made itself, which counts as the first); the last error. A final failure breaks the
  // ledger with what.
  base::Status retried(const std::function<base::Status()>& write, std::string_view what,
                       base::Status failed = {});

  Store& store_;
  std::mutex mu_;
  std::condition_variable marked_, written_, settled_;
  std::vector<ledger::Mark> marks_;  // handed over, not taken by the writer yet
  size_t handed_ = 0, done_ = 0;     // marks handed over, and written or failed
  int flushing_ = 0;                 // callers in Flush: the writer does not gather
  bool closing_ = false;
  bool retryingMarks_ = false;  // a failed mark statement is being tried again
  // When the mark statement under way began; none: no statement under way.
  std::optional<std::chrono::steady_clock::time_point> writingSince_;
  std::string broken_;  // the first write that failed for good
  std::thread writer_;  // last: started when everything else is set
};

}  // namespace notice::push
