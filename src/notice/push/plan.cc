/*
 * Turns the due notices and the rows left pending into an ordered list of steps and ledger rows.
 * MakePlan builds the resumed steps first, then one step per due notice, and last the notices
 * whose pending rows belong to another cycle. A notice is never both resumed and due, because
 * resumed passes over the IDs found in due. The sends of a step share one Notice, so its payload
 * is parsed once.
 */
#include "notice/push/plan.h"

#include <time.h>

#include <map>
#include <set>

#include "notice/push/store.h"

namespace notice::push {
namespace {

// The cycle of a delay or period run: local midnight of its date.
base::Time runDate(RunTime now) {
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether daylight time holds at midnight. The flag left by localtime_r is
  // that of now, and on a day when the clocks change it could put midnight an hour off.
  tm.tm_isdst = -1;
  return base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::from_time_t(mktime(&tm))));
}

std::shared_ptr<const Notice> noticeOf(const model::Message& m) {
  return std::make_shared<const Notice>(Notice{m, ReadPayload(m.MsgContent)});
}

// The recipients of pending rows, each message with its list of them, for the messages that
// are not due now.
std::vector<Step> resumed(const Pending& pending, const std::vector<model::Message>& due) {
  std::set<int64_t> dueIDs;
  for (const model::Message& m : due) dueIDs.insert(m.ID);
  // Points into pending.Rows, which outlives the map; each list keeps the order of the rows.
  std::map<int64_t, std::vector<const ledger::PendingRecipient*>> byMessage;
  for (const ledger::PendingRecipient& r : pending.Rows) byMessage[r.key.MessageID].push_back(&r);
  std::vector<Step> steps;
  for (const model::Message& m : pending.Messages) {
    if (dueIDs.contains(m.ID)) continue;
    auto it = byMessage.find(m.ID);
    if (it == byMessage.end()) continue;
    // The list starts empty but present, since the loop below writes through the optional
    // unchecked.
    Step step{noticeOf(m), std::vector<std::string>{}, {}};
    // With a PushCount of 5, a row not counted yet carries 5 and its accepted send writes 6; a
    // counted one carries 4, so that it writes 5 again.
    for (const ledger::PendingRecipient* r : it->second) {
      step.recipients->push_back(r->OpenID);
      // A delay cycle is counted once: when one of its sends was accepted before, the count
      // read already holds it.
      step.sends.push_back({step.notice, r->key, r->OpenID, m.PushCount - (r->Counted ? 1 : 0)});
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

nlohmann::json ReadPayload(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_object() ? v : nlohmann::json::object();
}

std::optional<std::vector<std::string>> ReadTargets(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is no array either. The text [] gives a list
  // without recipients, not none.
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    // Passing over an element leaves no gap: ["a", 1, "b"] gives a at 0 and b at 1, and MakePlan
    // puts these indexes into the ledger keys.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

Plan MakePlan(const JobSpec& job, const std::vector<model::Message>& due, const Pending* pending,
              RunTime now) {
  Plan plan;
  if (pending) plan.resumed = resumed(*pending, due);

  const base::Time date = job.cycle == Cycle::kRunDate ? runDate(now) : base::Time();
  std::map<int64_t, base::Time> cycleOf;
  for (const model::Message& m : due) {
    const base::Time cycle = job.cycle == Cycle::kDueStamp ? m.UpdateAt : date;
    cycleOf[m.ID] = cycle;
    Step step{noticeOf(m), ReadTargets(m.Target), {}};
    // Without a list the step still joins plan.due, with no sends and no ledger rows.
    if (step.recipients) {
      for (size_t i = 0; i < step.recipients->size(); ++i) {
        ledger::Key key{m.ID, cycle, static_cast<int64_t>(i)};
        const std::string& to = (*step.recipients)[i];
        plan.cycles.push_back({key, to});
        step.sends.push_back({step.notice, key, to, m.PushCount});
      }
    }
    plan.due.push_back(std::move(step));
  }
  if (pending) {
    std::set<int64_t> superseded;
    for (const ledger::PendingRecipient& r : pending->Rows) {
      auto it = cycleOf.find(r.key.MessageID);
      // The insert comes last, so only a row of another cycle marks its notice, and three such
      // rows list it once.
      if (it != cycleOf.end() && !(r.key.Cycle == it->second) &&
          superseded.insert(r.key.MessageID).second) {
        plan.superseded.emplace_back(r.key.MessageID, it->second);
      }
    }
  }
  return plan;
}

}  // namespace notice::push
