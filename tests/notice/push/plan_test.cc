// A run's plan: the cycle of each job's sends, what is resumed and what is due, and which older
// cycles are closed.
#include "notice/push/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/output.h"
#include "notice/push/store.h"
#include "support/clock.h"

namespace notice::push {
namespace {

// The process's zone is eight hours ahead of UTC, so that a date taken in UTC shows.
class PlanTest : public ::testing::Test {
 protected:
  static base::Time At(int day, int h, int mi) {
    return base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(
        support::LocalTime(2026, 12, day, h, mi, 0)));
  }
  static std::string Cycle(const base::Time& t) {
    if (t.IsZero()) return "0";
    return base::FormatLocal(t.Point(), "%d %H:%M");
  }
  static model::Message Notice(int64_t id, const std::string& target, base::Time updateAt = {}) {
    model::Message m;
    m.ID = id;
    m.Target = target;
    m.MsgContent = R"({"template_id":"TPL-1"})";
    m.UpdateAt = updateAt;
    return m;
  }
  // The plan as lines: "resume ID: to/position@cycle ...", "supersede ID for cycle",
  // "due ID: to/position@cycle ...". The due cycles' rows must be the due sends.
  static std::vector<std::string> Describe(const Plan& plan) {
    std::vector<std::string> out;
    auto sends = [](const char* what, const Step& step) {
      std::string line = what + std::to_string(step.notice->message.ID) + ":";
      for (const Send& s : step.sends) {
        EXPECT_EQ(s.key.MessageID, step.notice->message.ID);
        line += " " + s.to + "/" + std::to_string(s.key.Position) + "@" + Cycle(s.key.Cycle);
      }
      return line;
    };
    for (const Step& step : plan.resumed) out.push_back(sends("resume ", step));
    for (const auto& [id, cycle] : plan.superseded) {
      out.push_back("supersede " + std::to_string(id) + " for " + Cycle(cycle));
    }
    std::vector<std::string> rows, dueSends;
    for (const Step& step : plan.due) {
      out.push_back(sends("due ", step));
      for (const Send& s : step.sends) {
        dueSends.push_back(s.to + "/" + std::to_string(s.key.Position) + "@" + Cycle(s.key.Cycle));
      }
    }
    for (const ledger::PendingRow& r : plan.cycles) {
      rows.push_back(r.OpenID + "/" + std::to_string(r.key.Position) + "@" + Cycle(r.key.Cycle));
    }
    EXPECT_EQ(rows, dueSends);
    return out;
  }
  static ledger::PendingRecipient Row(int64_t id, base::Time cycle, int64_t position,
                                      std::string to) {
    return {{id, cycle, position}, std::move(to), false};
  }

  support::ScopedTZ zone{"CST-8"};
};

TEST_F(PlanTest, CyclesResumedAndSuperseded) {
  const base::Time morning = At(16, 7, 0), today = At(16, 0, 0), earlier = At(14, 0, 0);
  struct Case {
    const char* name;
    const JobSpec& job;
    RunTime now;
    std::vector<model::Message> due;
    std::optional<Pending> pending;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"instant: the update_at that made the notice due",
       kInstantJob,
       At(16, 9, 30).Point(),
       {Notice(1, R"(["a","b"])"), Notice(2, R"(["c"])", morning)},
       std::nullopt,
       {"due 1: a/0@0 b/1@0", "due 2: c/0@16 07:00"}},
      // Local midnight of the run's date, which is a day after the date in UTC.
      {"delay: the run's date",
       kDelayJob,
       At(16, 0, 30).Point(),
       {Notice(1, R"(["a"])", morning)},
       std::nullopt,
       {"due 1: a/0@16 00:00"}},
      {"period: the run's date",
       kPeriodJob,
       At(16, 23, 59).Point(),
       {Notice(1, R"(["a"])")},
       std::nullopt,
       {"due 1: a/0@16 00:00"}},
      // Notice 1 is not due: its pending rows are resumed. Notice 2 is due again: it goes to
      // every recipient in its new cycle, and its older cycle is closed, once. Notice 3 has no
      // rows left; the row of 4 belongs to no active notice.
      {"pending rows of notices due and not due",
       kInstantJob,
       At(16, 9, 30).Point(),
       {Notice(2, R"(["x","y"])", morning)},
       Pending{{Notice(1, R"(["r0","r1","r2"])", morning), Notice(2, R"(["x","y"])", morning),
                Notice(3, R"(["s"])")},
               {Row(1, {}, 1, "r1"), Row(1, {}, 2, "r2"), Row(2, {}, 0, "x"), Row(2, {}, 1, "y"),
                Row(4, {}, 0, "z")}},
       {"resume 1: r1/1@0 r2/2@0", "supersede 2 for 16 07:00", "due 2: x/0@16 07:00 y/1@16 07:00"}},
      // A delay run that died today before any accepted send: the notice is due again in the
      // same cycle, which is neither resumed beside it nor closed.
      {"pending rows of the due cycle",
       kDelayJob,
       At(16, 9, 30).Point(),
       {Notice(1, R"(["a","b"])", At(15, 9, 30))},
       Pending{{Notice(1, R"(["a","b"])", At(15, 9, 30))}, {Row(1, today, 1, "b")}},
       {"due 1: a/0@16 00:00 b/1@16 00:00"}},
      {"an older cycle of a delay notice",
       kDelayJob,
       At(16, 9, 30).Point(),
       {Notice(1, R"(["a"])", earlier)},
       Pending{{Notice(1, R"(["a"])", earlier)}, {Row(1, earlier, 0, "a")}},
       {"supersede 1 for 16 00:00", "due 1: a/0@16 00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pending* pending = c.pending ? &*c.pending : nullptr;
    EXPECT_EQ(Describe(MakePlan(c.job, c.due, pending, c.now)), c.want);
  }
}

}  // namespace
}  // namespace notice::push
