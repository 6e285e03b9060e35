// Whole runs of the push jobs on the database: what the selection reads from the stored rows,
// what the stamps write there, and how the next runs see it, day by day. The platform is the
// in-memory sender; the runs' logic is tested in memory (run_test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/cron/scheduler.h"
#include "base/metrics/metrics.h"
#include "base/output.h"
#include "notice/push/job.h"
#include "notice/push/register.h"
#include "notice/push/run.h"
#include "notice/push/width.h"
#include "support/apiserver.h"
#include "support/capture.h"
#include "support/clock.h"
#include "support/push.h"
#include "support/service.h"
#include "support/testdb.h"

namespace notice::push {
namespace {

using namespace std::chrono_literals;
using model::MessageReq;
using model::MessageTypeReq;
using model::Tag;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The first send of the example notice, byte for byte.
const std::string kFirstSend =
    R"({"data":{"first":{"color":"red","value":"Order shipped"},"keyword1":{"color":"",)"
    R"("value":"A\u003cB \u0026 C"}},"miniprogram":{"appid":"","pagepath":""},)"
    R"("template_id":"TPL-1","touser":"openid-1"})";

const std::string kAccepted = R"(wxresp========="{\"errcode\":0,\"errmsg\":\"ok\",\"msgid\":N}")";
const std::string kRefusal = R"({"errcode":40003,"errmsg":"invalid openid"})";
const std::string kRejected =
    R"(wxresp========="{\"errcode\":40003,\"errmsg\":\"invalid openid\"}")";

// What a run wrote: its standard output lines, and standard error as text (without stamps),
// the platform's msgid written N.
struct RunOutput {
  std::vector<std::string> out;
  std::string err;
};

class RunDbTest : public support::ServiceTest {
 protected:
  // One run of a job at the time now, which must not fail.
  RunOutput Run(const JobSpec& job, RunTime now = RunTime::clock::now(),
                const config::PushConfig& config = {}, const Control& ctl = {}) {
    support::RecordedTrace trace;
    EXPECT_TRUE(RunJob(job, {service->store, sender, trace, config}, *service->db, now, ctl).ok());
    return {trace.OutLines(),
            std::regex_replace(trace.ErrText(), std::regex(R"(msgid\\":\d+)"), R"(msgid\":N)")};
  }

  // Adds a notice type; returns its id.
  int64_t AddType(int64_t remindType, const std::string& pushDate = "", int64_t interval = 0,
                  int64_t pushLimit = 0, const std::string& templateID = "TPL-1") {
    MessageTypeReq req;
    req.RemindTypeID = remindType;
    req.TemplateID = templateID;
    req.PushDate = pushDate;
    req.IntervalTime = interval;
    req.PushLimit = pushLimit;
    support::Capture quiet;
    auto r = service->types.InsertMessageType(req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->ID : 0;
  }
  // Posts the example notice to the given recipients (none: no "target" at all).
  void AddNotice(int64_t type, std::optional<std::vector<std::string>> target) {
    MessageReq req;
    req.MsgTypeID = type;
    req.Keys = {"first", "keyword1"};
    req.Content = {Tag{"Order shipped", "red"}, Tag{"A<B & C", ""}};
    req.Target = std::move(target);
    support::Capture quiet;
    auto r = service->intake.InsertMessage(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  // A message row written directly, for texts the service itself never stores.
  static void AddRow(int64_t type, int64_t remindType, const std::string& content,
                     const std::string& target, int64_t status = 1) {
    support::Exec(
        "INSERT INTO message (msg_type_id, remind_type_id, msg_content, target, "
        "create_at, update_at, status, push_count, push_limit) VALUES (" +
        std::to_string(type) + ", " + std::to_string(remindType) + ", " + Quote(content) + ", " +
        Quote(target) + ", NOW(), '0000-00-00', " + std::to_string(status) + ", 0, 0)");
  }
  static std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  }
  static std::string Column(int64_t id, const std::string& column) {
    return support::Scalar("SELECT " + column + " FROM message WHERE id = " + std::to_string(id));
  }
  // Whether update_at was stamped within the last minute.
  static bool Stamped(int64_t id) {
    return support::Scalar(
               "SELECT update_at <> '0000-00-00' AND TIMESTAMPDIFF(SECOND, update_at, "
               "UTC_TIMESTAMP()) BETWEEN 0 AND 60 FROM message WHERE id = " +
               std::to_string(id)) == "1";
  }
  static bool NeverSent(int64_t id) { return Column(id, "update_at") == "0000-00-00 00:00:00"; }

  support::ScriptedSender sender;
};

TEST_F(RunDbTest, InstantRunSendsTheStoredNoticeAndStampsIt) {
  AddNotice(AddType(1), std::vector<std::string>{"openid-1", "openid-2"});

  RunOutput r = Run(kInstantJob);

  std::string second = kFirstSend;
  second.replace(second.find("openid-1"), 8, "openid-2");
  EXPECT_THAT(sender.Payloads(), ElementsAre(kFirstSend, second));
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.out[0], "send instant msg");
  // The row as read: the zero update_at of a notice never sent.
  EXPECT_THAT(r.out[1],
              MatchesRegex(R"(message\+{8}model\.Message\{ID:1, MsgTypeID:1, RemindTypeID:1, )"
                           R"(MsgContent:"\{\\"data\\":.*\\"template_id\\":\\"TPL-1\\"\}", )"
                           R"(Target:"\[\\"openid-1\\",\\"openid-2\\"\]", CreatedAt:.*, )"
                           R"(UpdateAt:"0001-01-01 00:00:00 \+0000 UTC", status:0, )"
                           R"(PushCount:0, PushLimit:0\})"));
  const std::string data2 =
      "data2++++++++++map[data:map[first:map[color:red value:Order shipped] keyword1:map[color: "
      "value:A<B & C]] miniprogram:map[appid: pagepath:] template_id:TPL-1 touser:";
  EXPECT_EQ(r.err, "[]string{\"openid-1\", \"openid-2\"}\n" +     //
                       data2 + "openid-1]\n" +                    //
                       "jsonstr++++++++\n" + kFirstSend + "\n" +  //
                       kAccepted + "\n" +                         //
                       data2 + "openid-2]\n" +                    //
                       "jsonstr++++++++\n" + second + "\n" +      //
                       kAccepted + "\n");
  EXPECT_TRUE(Stamped(1));

  // Stamped a moment ago: not due again.
  r = Run(kInstantJob);
  EXPECT_THAT(r.out, ElementsAre("send instant msg"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sender.Payloads().size(), 2u);
}

TEST_F(RunDbTest, InstantRunOverNoticesThatCannotAllBeSent) {
  int64_t type = AddType(1);
  AddNotice(type, std::vector<std::string>{"openid-r"});  // 1: rejected once
  AddNotice(type, std::nullopt);                          // 2: target null
  AddNotice(type, std::vector<std::string>{});            // 3: target []
  int64_t gone = AddType(1);
  AddNotice(gone, std::vector<std::string>{"openid-gone"});  // 4: its type goes away
  support::Exec("DELETE FROM message_type WHERE id = " + std::to_string(gone));
  AddRow(type, 1, "[1]", R"(["openid-m", 7, null])");  // 5: no payload, odd elements
  AddRow(type, 1, "not json", "not json either");      // 6: nothing readable
  AddRow(type, 1, "{}", R"(["openid-off"])", 0);       // 7: status 0

  const std::string invalid = R"({"errcode":40037,"errmsg":"invalid template_id"})";
  sender.Script({support::Refused(kRefusal), support::Refused(invalid)});
  RunOutput r = Run(kInstantJob);

  // In the database's order, which for these rows is the order of their ids.
  EXPECT_THAT(sender.Payloads(),
              ElementsAre(R"({"data":{"first":{"color":"red","value":"Order shipped"},)"
                          R"("keyword1":{"color":"","value":"A\u003cB \u0026 C"}},)"
                          R"("miniprogram":{"appid":"","pagepath":""},)"
                          R"("template_id":"TPL-1","touser":"openid-r"})",
                          R"({"touser":"openid-m"})"));
  EXPECT_EQ(r.out.size(), 1u + 5u);  // the first line and messages 1, 2, 3, 5 and 6
  EXPECT_THAT(r.err, ::testing::HasSubstr(kRejected + "\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("\n[]string(nil)\n[]string{}\n"));
  for (int64_t id : {1, 2, 3, 4, 5, 6, 7}) EXPECT_TRUE(NeverSent(id)) << id;

  // The refused notices are tried again by the next run; the first is accepted this time.
  sender.Script({support::Accepted(), support::Refused(invalid)});
  Run(kInstantJob);
  auto sent = sender.Recipients();
  EXPECT_THAT(sent, ElementsAre("openid-r", "openid-m", "openid-r", "openid-m"));
  EXPECT_TRUE(Stamped(1));
  EXPECT_TRUE(NeverSent(5));
}

// The local date of t as a notice type's push_date.
std::string DateOf(RunTime t) { return base::FormatLocal(t, "%Y-%m-%d"); }

// Now, but not in the last minute before local midnight: the runs of the tests below are days
// apart by their clock, while the notices are stamped by the real one, whose date must stay.
RunTime AwayFromMidnight() {
  using namespace std::chrono;
  for (;;) {
    auto now = system_clock::now();
    std::string hm = base::FormatLocal(now, "%H%M");
    if (hm != "2359") return now;
    std::this_thread::sleep_for(1s);
  }
}

TEST_F(RunDbTest, DelayNoticesDayByDay) {
  const RunTime today = AwayFromMidnight();
  auto day = [&](int n) { return today + std::chrono::days{n}; };
  int64_t thrice = AddType(2, DateOf(today), 0, 3);
  int64_t fromTomorrow = AddType(2, DateOf(day(1)));
  int64_t once = AddType(2);
  int64_t bad = AddType(2, "next week");
  AddNotice(thrice, std::vector<std::string>{"a", "b"});   // 1
  AddNotice(fromTomorrow, std::vector<std::string>{"t"});  // 2
  AddNotice(once, std::vector<std::string>{"o"});          // 3
  AddNotice(bad, std::vector<std::string>{"x"});           // 4
  AddNotice(bad, std::vector<std::string>{"y"});           // 5
  const std::string badLine =
      "notice type 4: push_date \"next week\" is not a date written YYYY-MM-DD, so its notices "
      "are not sent\n";

  RunOutput r = Run(kDelayJob, today);
  EXPECT_THAT(sender.Recipients(), ElementsAre("a", "b", "o"));
  ASSERT_EQ(r.out.size(), 3u);
  EXPECT_EQ(r.out[0], "send delay msg");
  // Read with the effective limit: the type's, else 1.
  EXPECT_THAT(r.out[1], MatchesRegex(R"(message\+{8}model\.Message\{ID:1, .*, PushCount:0, )"
                                     R"(PushLimit:3\})"));
  EXPECT_THAT(r.out[2], MatchesRegex(R"(message\+{8}model\.Message\{ID:3, .*, PushCount:0, )"
                                     R"(PushLimit:1\})"));
  EXPECT_EQ(r.err, badLine + "[]string{\"a\", \"b\"}\n" + kAccepted + "\n" + kAccepted +
                       "\n[]string{\"o\"}\n" + kAccepted + "\n");
  EXPECT_EQ(Column(1, "push_count"), "1");
  EXPECT_EQ(Column(3, "push_count"), "1");
  EXPECT_EQ(Column(3, "status"), "1");  // at its limit
  EXPECT_TRUE(Stamped(1));
  EXPECT_TRUE(Stamped(3));
  for (int64_t id : {2, 4, 5}) EXPECT_TRUE(NeverSent(id)) << id;

  // A second run the same day sends nothing more.
  r = Run(kDelayJob, today);
  EXPECT_THAT(r.out, ElementsAre("send delay msg"));
  EXPECT_EQ(r.err, badLine);
  EXPECT_EQ(sender.Payloads().size(), 3u);

  // The next days: the notice of three twice more, the one starting tomorrow once.
  auto sentOn = [&](int n) {
    size_t before = sender.Payloads().size();
    Run(kDelayJob, day(n));
    auto all = sender.Recipients();
    return std::vector<std::string>(all.begin() + before, all.end());
  };
  EXPECT_THAT(sentOn(1), ElementsAre("a", "b", "t"));
  EXPECT_THAT(sentOn(2), ElementsAre("a", "b"));
  EXPECT_EQ(Column(1, "push_count"), "3");
  EXPECT_EQ(Column(2, "push_count"), "1");
  EXPECT_EQ(Column(3, "push_count"), "1");
  for (int n : {3, 4, 30}) EXPECT_THAT(sentOn(n), ElementsAre()) << n;
}

// A run whose sends were all refused stamps nothing, so the notice is due again; the next run
// the same day records the same cycle's rows again.
TEST_F(RunDbTest, DelayRunWhoseSendsAreAllRefusedStampsNothing) {
  AddNotice(AddType(2), std::vector<std::string>{"r1", "r2"});
  sender.Script({support::Refused(kRefusal), support::Refused(kRefusal)});

  RunOutput r = Run(kDelayJob);
  EXPECT_EQ(r.err, "[]string{\"r1\", \"r2\"}\n" + kRejected + "\n" + kRejected + "\n");
  EXPECT_TRUE(NeverSent(1));
  EXPECT_EQ(Column(1, "push_count"), "0");

  // Due again at the next run, the same day.
  Run(kDelayJob);
  EXPECT_THAT(sender.Recipients(), ElementsAre("r1", "r2", "r1", "r2"));
  EXPECT_EQ(Column(1, "push_count"), "1");
  EXPECT_TRUE(Stamped(1));
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM delivery WHERE state = 'sent'"), "2");
}

TEST_F(RunDbTest, PeriodNoticesDayByDay) {
  const RunTime today = AwayFromMidnight();
  auto day = [&](int n) { return today + std::chrono::days{n}; };
  AddNotice(AddType(3, DateOf(day(-14)), 7), std::vector<std::string>{"w14"});  // 1
  AddNotice(AddType(3, DateOf(day(-15)), 7), std::vector<std::string>{"w15"});  // 2
  AddNotice(AddType(3), std::vector<std::string>{"daily"});                     // 3
  AddNotice(AddType(3, "", 2), std::vector<std::string>{"posted"});             // 4

  // Each run sends what is due that day, a second run of the day again; nothing is recorded.
  const std::vector<std::pair<int, std::vector<std::string>>> days = {
      {0, {"w14", "daily", "posted"}}, {0, {"w14", "daily", "posted"}}, {1, {"daily"}},
      {2, {"daily", "posted"}},        {6, {"w15", "daily", "posted"}}, {7, {"w14", "daily"}},
  };
  for (const auto& [n, want] : days) {
    size_t before = sender.Payloads().size();
    RunOutput r = Run(kPeriodJob, day(n));
    auto all = sender.Recipients();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), want) << n;
    EXPECT_EQ(r.out.size(), 1 + want.size()) << n;
  }
  for (int64_t id : {1, 2, 3, 4}) {
    EXPECT_TRUE(NeverSent(id)) << id;
    EXPECT_EQ(Column(id, "push_count"), "0") << id;
  }
}

// The scheduler's 09:30 activation runs the delay and period jobs at its clock's time.
TEST_F(RunDbTest, JobsRunAtTheTimeOfTheSchedulersClock) {
  // Five days from now, a date that the wall clock would not give.
  const RunTime later = AwayFromMidnight() + std::chrono::days{5};
  AddNotice(AddType(2, DateOf(later)), std::vector<std::string>{"d"});
  AddNotice(AddType(3, DateOf(later)), std::vector<std::string>{"p"});
  time_t t = std::chrono::system_clock::to_time_t(later);
  struct tm tm {};
  localtime_r(&t, &tm);
  auto at = [&](int h, int m, int s) {
    return support::LocalTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, h, m, s);
  };

  support::ManualClock clock(at(9, 29, 59));
  support::RecordedTrace trace;
  const Parts push{service->store, sender, trace, {}};
  {
    base::cron::Scheduler scheduler(clock);
    ASSERT_TRUE(RegisterJobs(scheduler, push, *service->db).ok());
    clock.Pass(at(9, 30, 0), at(9, 30, 30));  // then the instant job's
    scheduler.Stop();                         // waits for the runs
  }

  EXPECT_THAT(sender.Recipients(), ::testing::UnorderedElementsAre("d", "p"));
  EXPECT_THAT(trace.OutLines(), ::testing::IsSupersetOf({"send delay msg", "send period msg"}));
  EXPECT_TRUE(Stamped(1));
  EXPECT_EQ(Column(1, "push_count"), "1");
}

// Quiet hours from 22:00 to 07:00: the 23:00 runs are held and say so; at 07:00 each held job
// runs once: the instant job by its own schedule (which fires then too, so no second run), the
// period job as of the held day, whose notice is due on that day only.
TEST_F(RunDbTest, QuietHoursHoldTheJobsUntilTheyEnd) {
  const RunTime later = AwayFromMidnight() + std::chrono::days{5};
  auto dayAt = [](RunTime day, int h, int m, int s) {
    time_t t = std::chrono::system_clock::to_time_t(day);
    struct tm tm {};
    localtime_r(&t, &tm);
    return support::LocalTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, h, m, s);
  };
  const RunTime next = later + std::chrono::days{1};
  AddNotice(AddType(1), std::vector<std::string>{"i"});
  AddNotice(AddType(3, DateOf(later), /*interval=*/2), std::vector<std::string>{"p"});

  config::PushConfig config;
  config.QuietHours = *config::QuietHours::Parse("22:00-07:00");
  config.InstantSchedule = "0 0 23,7 * * *";
  config.PeriodSchedule = "0 0 23 * * *";
  support::ManualClock clock(dayAt(later, 22, 59, 59));
  support::RecordedTrace trace;
  const Parts push{service->store, sender, trace, config};
  {
    base::cron::Scheduler scheduler(clock);
    ASSERT_TRUE(RegisterJobs(scheduler, push, *service->db).ok());
    clock.Pass(dayAt(later, 23, 0, 0), dayAt(next, 7, 0, 0));
    ASSERT_TRUE(support::WaitUntil(10s, [&] {
      return trace.ErrText().find("SendPeriodMsg skipped: quiet hours (22:00-07:00)") !=
                 std::string::npos &&
             trace.ErrText().find("SendInstantMsg skipped: quiet hours") != std::string::npos;
    })) << trace.ErrText();
    EXPECT_TRUE(sender.Recipients().empty());
    clock.Pass(dayAt(next, 7, 0, 0), dayAt(next, 9, 30, 0));  // then the delay job's
    scheduler.Stop();                                         // waits for the runs
  }
  EXPECT_THAT(sender.Recipients(), ::testing::UnorderedElementsAre("i", "p"));
  std::vector<std::string> out = trace.OutLines();
  EXPECT_EQ(std::count(out.begin(), out.end(), "send instant msg"), 2);  // held, then 07:00
  EXPECT_EQ(std::count(out.begin(), out.end(), "send period msg"), 2);   // held, then caught up
  EXPECT_EQ(std::count(out.begin(), out.end(), "send delay msg"), 0);    // never held
}

// With the classes of refusal, on the database: a recipient refused for good is rejected and
// left out of the notice's later cycles; a notice refused itself costs one call and its cycle
// is closed as rejected; the gauge of pending recipients follows each activation.
TEST_F(RunDbTest, RefusalsForGoodAreKeptInTheLedger) {
  AddNotice(AddType(1), std::vector<std::string>{"o-0", "o-left", "o-2"});  // 1
  // 2: a template the platform refuses (not 1's, which 1's answers prove for the run)
  AddNotice(AddType(1, "", 0, 0, "TPL-GONE"), std::vector<std::string>{"t-0", "t-1", "t-2", "t-3"});
  config::PushConfig c;
  c.Concurrency = 2;
  c.ClassifiedRefusals = true;
  base::metrics::Registry metrics;
  Control ctl;
  ctl.pending = &metrics.AddGauge("pending", "");
  sender.AnswerFor("o-left", support::Refused(R"({"errcode":43004,"errmsg":"require subscribe"})"));
  for (const char* to : {"t-0", "t-1", "t-2", "t-3"}) {
    sender.AnswerFor(to, support::Refused(R"({"errcode":40037,"errmsg":"invalid template_id"})"));
  }

  RunOutput r = Run(kInstantJob, RunTime::clock::now(), c, ctl);

  EXPECT_EQ(sender.Payloads().size(), 4u) << r.err;
  auto states = [](int64_t id) {
    std::vector<std::string> out;
    for (const auto& row :
         support::Query("SELECT openid, state, IFNULL(errcode, '-') FROM delivery WHERE "
                        "message_id = " +
                        std::to_string(id) + " ORDER BY `cycle`, `position`")) {
      out.push_back(*row[0] + ":" + *row[1] + ":" + *row[2]);
    }
    return out;
  };
  EXPECT_THAT(states(1), ElementsAre("o-0:sent:0", "o-left:rejected:43004", "o-2:sent:0"));
  EXPECT_THAT(states(2), ElementsAre("t-0:rejected:40037", "t-1:rejected:40037",
                                     "t-2:rejected:40037", "t-3:rejected:40037"));
  EXPECT_EQ(support::Scalar("SELECT CONCAT(message_id, ':', position, ':', openid, ':', errcode, "
                            "':', errmsg) FROM delivery_rejected"),
            "1:1:o-left:43004:require subscribe");
  EXPECT_TRUE(Stamped(1));
  EXPECT_TRUE(Stamped(2));  // handled for its cycle: not due again before the next one
  EXPECT_EQ(ctl.pending->Value(), 0);

  // Due again (its stamp two hours back): the new cycle leaves the unfollower out, and the
  // notice is tried again (its template fixed meanwhile).
  support::Exec("UPDATE message SET update_at = UTC_TIMESTAMP() - INTERVAL 3 HOUR");
  for (const char* to : {"t-0", "t-1", "t-2", "t-3"}) sender.AnswerFor(to, support::Accepted());
  r = Run(kInstantJob, RunTime::clock::now(), c, ctl);
  std::vector<std::string> again;
  for (const std::string& to : sender.Recipients()) again.push_back(to);
  again.erase(again.begin(), again.begin() + 4);
  std::sort(again.begin(), again.end());
  EXPECT_THAT(again, ElementsAre("o-0", "o-2", "t-0", "t-1", "t-2", "t-3"));
  EXPECT_THAT(states(1), ElementsAre("o-0:sent:0", "o-left:rejected:43004", "o-2:sent:0",
                                     "o-0:sent:0", "o-left:rejected:43004", "o-2:sent:0"));

  // A run that leaves recipients pending says how many (the platform throttles them all).
  support::Exec("UPDATE message SET update_at = UTC_TIMESTAMP() - INTERVAL 4 HOUR WHERE id = 1");
  for (const char* to : {"o-0", "o-2"}) {
    sender.AnswerFor(to, support::Refused(R"({"errcode":-1,"errmsg":"system error"})"));
  }
  Width width(2, {}, 1ms);
  ctl.width = &width;
  r = Run(kInstantJob, RunTime::clock::now(), c, ctl);
  EXPECT_EQ(ctl.pending->Value(), 2) << r.err;
}

}  // namespace
}  // namespace notice::push
