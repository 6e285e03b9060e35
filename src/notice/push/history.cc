/*
 * Keeps a bounded log of runs behind one mutex: adding trims that job's oldest entry, reading
 * sorts a copy.
 */
#include "notice/push/history.h"

#include <algorithm>

namespace notice::push {

void RunHistory::Add(RunRecord run) {
  std::lock_guard lock(mu_);
  const std::string job = run.job;
  runs_.push_back(std::move(run));
  size_t kept = static_cast<size_t>(
      std::count_if(runs_.begin(), runs_.end(), [&](const RunRecord& r) { return r.job == job; }));
  // Each call adds one run, so erasing one is enough to restore the limit.
  if (kept <= kKept) return;
  // The job's oldest run goes.
  runs_.erase(
      std::find_if(runs_.begin(), runs_.end(), [&](const RunRecord& r) { return r.job == job; }));
}

std::vector<RunRecord> RunHistory::Last(size_t n) const {
  std::lock_guard lock(mu_);
  // Reversed first, so the stable sort keeps the later added of two equal times ahead.
  std::vector<RunRecord> out(runs_.rbegin(), runs_.rend());
  std::stable_sort(out.begin(), out.end(),
                   [](const RunRecord& a, const RunRecord& b) { return a.at > b.at; });
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace notice::push
