// The push runs' logic in memory, through their seams: what each job sends and writes, what it
// stamps and marks, and its stop rules, on a recorded store, a scripted sender and a recorded
// trace.
#include "notice/push/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/metrics/metrics.h"
#include "mysql/mysql.h"
#include "notice/notices/recipients.h"
#include "notice/push/committer.h"
#include "notice/push/dispatcher.h"
#include "notice/push/job.h"
#include "notice/push/width.h"
#include "support/clock.h"
#include "support/push.h"
#include "support/text.h"

namespace notice::push {
namespace {

using support::Count;

using namespace std::chrono_literals;
using model::RemindType;
using support::MemoryStore;
using support::Pending;
using support::RecordedTrace;
using support::ScriptedSender;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRefusal = R"({"errcode":40003,"errmsg":"invalid openid"})";
const std::string kQuotaAnswer = R"({"errcode":45009,"errmsg":"reach max api daily quota limit"})";
const std::string kQuotaLine =
    "SendInstantMsg: errcode 45009: the platform's quota of template messages is used up: the "
    "run stops sending, and its recipients not sent yet stay pending for a later run\n";

// The wxresp line of an answer, and of the platform's acceptance with msgid.
std::string Answered(const std::string& body) {
  std::string quoted;
  for (char c : body) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return "wxresp=========\"" + quoted + "\"\n";
}
std::string Accepted(int64_t msgID) {
  return Answered(R"({"errcode":0,"errmsg":"ok","msgid":)" + std::to_string(msgID) + "}");
}

// The recipients prefix0, prefix1, ... as a stored target.
std::string Targets(int n, const std::string& prefix = "r") {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) list.push_back(prefix + std::to_string(i));
  return list.dump();
}

base::Time TimeOf(std::chrono::system_clock::time_point t) {
  return base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

// The stamps that write a column, as "ID:column=value,...", a time written "now" when it is the
// clock's time since began. (A stamp of no column writes nothing: the database store makes no
// statement of it.)
std::vector<std::string> StampsOf(const MemoryStore& store,
                                  std::chrono::system_clock::time_point began) {
  std::vector<std::string> out;
  for (const auto& s : store.Stamps()) {
    if (s.values.empty()) continue;
    std::string text = std::to_string(s.messageID) + ":";
    for (const auto& [column, value] : s.values) {
      if (text.back() != ':') text += ",";
      text += column + "=";
      if (const int64_t* n = std::get_if<int64_t>(&value)) {
        text += std::to_string(*n);
      } else {
        const base::Time& t = std::get<base::Time>(value);
        const bool duringRun = !t.IsZero() && t.Point() >= TimeOf(began).Point() &&
                               t.Point() <= base::Time::Now().Point();
        text += duringRun ? "now" : "?";
      }
    }
    out.push_back(text);
  }
  return out;
}

// The marks as "openid:state".
std::vector<std::string> MarksOf(const MemoryStore& store) {
  std::vector<std::string> out;
  for (const ledger::Mark& m : store.Marks()) out.push_back(m.OpenID + ":" + m.State);
  return out;
}

// The rows recorded as pending, as "ID/position:openid", each checked for its cycle.
std::vector<std::string> RecordedOf(const MemoryStore& store, const base::Time& cycle) {
  std::vector<std::string> out;
  for (const ledger::PendingRow& r : store.Recorded()) {
    EXPECT_EQ(r.key.Cycle, cycle) << r.OpenID;
    out.push_back(std::to_string(r.key.MessageID) + "/" + std::to_string(r.key.Position) + ":" +
                  r.OpenID);
  }
  return out;
}

class RunTest : public ::testing::Test {
 protected:
  // A notice as the selection reads it.
  model::Message Notice(int64_t id, RemindType type, const std::string& target,
                        const std::string& content = R"({"template_id":"TPL-1"})") const {
    model::Message m;
    m.ID = id;
    m.MsgTypeID = 1;
    m.RemindTypeID = static_cast<int64_t>(type);
    m.MsgContent = content;
    m.Target = target;
    m.CreatedAt = TimeOf(support::LocalTime(2026, 12, 16, 9, 0, 0));
    return m;
  }
  // What the store's selection gives.
  static notices::Selection Selected(std::vector<model::Message> messages) {
    return {std::move(messages), {}, {}};
  }

  base::Status Run(const JobSpec& job, int64_t concurrency = 1, const Control& ctl = {}) {
    return RunWithoutLease(job, {store, sender, trace, {concurrency}}, now, ctl);
  }
  // A run with the platform's limits of config.
  base::Status RunWith(const config::PushConfig& config, const Control& ctl = {},
                       const JobSpec& job = kInstantJob) {
    return RunWithoutLease(job, {store, sender, trace, config}, now, ctl);
  }
  static config::PushConfig Classified(int64_t concurrency) {
    config::PushConfig c;
    c.Concurrency = concurrency;
    c.ClassifiedRefusals = true;
    return c;
  }
  std::vector<std::string> Stamps() const { return StampsOf(store, began); }

  support::ScopedTZ zone{"CST-8"};
  const RunTime now = support::LocalTime(2026, 12, 16, 9, 30, 0);
  const base::Time runDate = TimeOf(support::LocalTime(2026, 12, 16, 0, 0, 0));
  const std::chrono::system_clock::time_point began = std::chrono::system_clock::now();

  MemoryStore store;
  ScriptedSender sender;
  RecordedTrace trace;
};

// The example notice: every line, the sends in recipient order, and the stamps: at the first
// accepted send, and after the notice's last answer.
TEST_F(RunTest, InstantRunWritesEveryLineSendsInOrderAndStampsTheNotice) {
  // The example notice as the service stores it.
  store.SetDue(Selected(
      {Notice(1, RemindType::kInstant, R"(["openid-1","openid-2"])",
              R"({"data":{"first":{"value":"Order shipped","color":"red"},"keyword1":{"value":)"
              R"("A\u003cB \u0026 C","color":""}},"miniprogram":{"appid":"","pagepath":""},)"
              R"("template_id":"TPL-1"})")}));

  ASSERT_TRUE(Run(kInstantJob).ok());

  const std::string first =
      R"({"data":{"first":{"color":"red","value":"Order shipped"},"keyword1":{"color":"",)"
      R"("value":"A\u003cB \u0026 C"}},"miniprogram":{"appid":"","pagepath":""},)"
      R"("template_id":"TPL-1","touser":"openid-1"})";
  std::string second = first;
  second.replace(second.find("openid-1"), 8, "openid-2");
  EXPECT_THAT(sender.Payloads(), ElementsAre(first, second));
  EXPECT_THAT(
      trace.OutLines(),
      ElementsAre("send instant msg",
                  R"(message++++++++model.Message{ID:1, MsgTypeID:1, RemindTypeID:1, )"
                  R"(MsgContent:"{\"data\":{\"first\":{\"value\":\"Order shipped\",\"color\":)"
                  R"(\"red\"},\"keyword1\":{\"value\":\"A\\u003cB \\u0026 C\",\"color\":\"\"}},)"
                  R"(\"miniprogram\":{\"appid\":\"\",\"pagepath\":\"\"},\"template_id\":)"
                  R"(\"TPL-1\"}", Target:"[\"openid-1\",\"openid-2\"]", )"
                  R"(CreatedAt:"2026-12-16 09:00:00 +0800 CST", )"
                  R"(UpdateAt:"0001-01-01 00:00:00 +0000 UTC", status:0, PushCount:0, )"
                  R"(PushLimit:0})"));
  const std::string data2 =
      "data2++++++++++map[data:map[first:map[color:red value:Order shipped] keyword1:map[color: "
      "value:A<B & C]] miniprogram:map[appid: pagepath:] template_id:TPL-1 touser:";
  EXPECT_EQ(trace.ErrText(), "[]string{\"openid-1\", \"openid-2\"}\n" +  //
                                 data2 + "openid-1]\n" +                 //
                                 "jsonstr++++++++\n" + first + "\n" +    //
                                 Accepted(1001) +                        //
                                 data2 + "openid-2]\n" +                 //
                                 "jsonstr++++++++\n" + second + "\n" +   //
                                 Accepted(1002));

  EXPECT_THAT(Stamps(), ElementsAre("1:update_at=now", "1:update_at=now"));
  // The cycle of a notice never sent: its zero update_at.
  EXPECT_THAT(RecordedOf(store, base::Time()), ElementsAre("1/0:openid-1", "1/1:openid-2"));
  auto marks = store.Marks();
  ASSERT_EQ(marks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(marks[i].key.MessageID, 1);
    EXPECT_TRUE(marks[i].key.Cycle.IsZero());
    EXPECT_EQ(marks[i].key.Position, static_cast<int64_t>(i));
    EXPECT_EQ(marks[i].State, ledger::kSent);
    EXPECT_EQ(marks[i].Result.Errcode, 0);
    EXPECT_EQ(marks[i].Result.Errmsg, "ok");
    EXPECT_EQ(marks[i].Result.MsgID, 1001 + static_cast<int64_t>(i));
    EXPECT_TRUE(marks[i].SentAt.has_value());
  }
  EXPECT_TRUE(store.Superseded().empty());
}

// The three jobs differ in their lines, their stamps and their cycles: here one refused and one
// accepted send each.
TEST_F(RunTest, EachJobsLinesStampsAndCycle) {
  const std::string unsendable =
      "notice type 4: push_date \"next week\" is not a date written YYYY-MM-DD, so its notices "
      "are not sent\n";
  auto payload = [](const std::string& to) {
    return "data2++++++++++map[template_id:TPL-1 touser:" + to +
           "]\njsonstr++++++++\n{\"template_id\":\"TPL-1\",\"touser\":\"" + to + "\"}\n";
  };
  const base::Time lastSent = TimeOf(support::LocalTime(2026, 12, 16, 7, 0, 0));
  struct Case {
    const JobSpec& job;
    bool datedType;  // delay and period types can have a push_date that is no date
    std::string err;
    std::vector<std::string> stamps;
    base::Time cycle;
  };
  const Case cases[] = {
      {kInstantJob,
       false,
       "[]string{\"p\", \"q\"}\n" + payload("p") + Answered(kRefusal) + payload("q") +
           Accepted(1001),
       {"7:update_at=now"},
       lastSent},
      // No payload lines; the accepted send writes the count read plus one, which reaches the
      // limit 2.
      {kDelayJob,
       true,
       unsendable + "[]string{\"p\", \"q\"}\n" + Answered(kRefusal) + Accepted(1001),
       {"7:push_count=2,status=1,update_at=now"},
       runDate},
      // A refusal's answer twice; nothing stamped.
      {kPeriodJob,
       true,
       unsendable + "[]string{\"p\", \"q\"}\n" + payload("p") + Answered(kRefusal) +
           Answered(kRefusal) + payload("q") + Accepted(1001),
       {},
       runDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.name);
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    sender.Script({support::Refused(kRefusal)});
    model::Message m = Notice(7, c.job.remind, R"(["p","q"])");
    m.UpdateAt = lastSent;
    m.PushCount = 1;
    m.PushLimit = 2;
    notices::Selection selection = Selected({m});
    if (c.datedType) selection.Unsendable = {{4, "next week"}};
    store.SetDue(selection);

    ASSERT_TRUE(RunWithoutLease(c.job, {store, sender, trace, {}}, now).ok());

    ASSERT_EQ(trace.OutLines().size(), 2u);
    EXPECT_EQ(trace.OutLines()[0] + "\n", c.job.firstLine);
    EXPECT_THAT(trace.OutLines()[1], StartsWith("message++++++++model.Message{ID:7, "));
    EXPECT_EQ(trace.ErrText(), c.err);
    EXPECT_EQ(StampsOf(store, began), c.stamps);
    EXPECT_THAT(RecordedOf(store, c.cycle), ElementsAre("7/0:p", "7/1:q"));
    auto marks = store.Marks();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].State, ledger::kFailed);
    EXPECT_EQ(marks[0].Result.Errcode, 40003);
    EXPECT_EQ(marks[0].Result.Errmsg, "invalid openid");
    EXPECT_FALSE(marks[0].Result.MsgID.has_value());
    EXPECT_TRUE(marks[0].SentAt.has_value());
    EXPECT_EQ(marks[1].State, ledger::kSent);
    for (const ledger::Mark& mark : marks) EXPECT_EQ(mark.key.Cycle, c.cycle);
  }
}

// Each accepted delay send writes the count as read plus one, not one more per send, and
// status 1 when that reaches the limit.
TEST_F(RunTest, DelayRunCountsOnePushPerNoticeAndSetsStatusAtTheLimit) {
  auto notice = [&](int64_t id, const std::string& target, int64_t count, int64_t limit) {
    model::Message m = Notice(id, RemindType::kDelay, target);
    m.PushCount = count;
    m.PushLimit = limit;
    return m;
  };
  store.SetDue(Selected({notice(1, R"(["a"])", 4, 5), notice(2, R"(["b","c","d"])", 4, 6),
                         notice(3, R"(["o"])", 0, 1)}));

  ASSERT_TRUE(Run(kDelayJob).ok());

  // Notice 2's three accepted sends stamp it at the first and after the last, each time with
  // the same count.
  EXPECT_THAT(Stamps(),
              ElementsAre("1:push_count=5,status=1,update_at=now", "2:push_count=5,update_at=now",
                          "2:push_count=5,update_at=now", "3:push_count=1,status=1,update_at=now"));
}

// Targets and payloads that are not what the service stores: each notice still gets its lines,
// and what can be sent is sent.
TEST_F(RunTest, NoticesThatCannotAllBeSent) {
  store.SetDue(
      Selected({Notice(1, RemindType::kInstant, "null"), Notice(2, RemindType::kInstant, "[]"),
                Notice(3, RemindType::kInstant, R"(["openid-m", 7, null])", "[1]"),
                Notice(4, RemindType::kInstant, "not json either", "not json")}));
  const std::string invalid = R"({"errcode":40037,"errmsg":"invalid template_id"})";
  sender.Script({support::Refused(invalid)});

  ASSERT_TRUE(Run(kInstantJob).ok());

  // The payload holds the recipient alone.
  EXPECT_THAT(sender.Payloads(), ElementsAre(R"({"touser":"openid-m"})"));
  EXPECT_EQ(trace.OutLines().size(), 1u + 4u);
  EXPECT_EQ(trace.ErrText(),
            "[]string(nil)\n[]string{}\n[]string{\"openid-m\"}\n"
            "data2++++++++++map[touser:openid-m]\njsonstr++++++++\n{\"touser\":\"openid-m\"}\n" +
                Answered(invalid) + "[]string(nil)\n");
  EXPECT_THAT(RecordedOf(store, base::Time()), ElementsAre("3/0:openid-m"));
  EXPECT_THAT(MarksOf(store), ElementsAre("openid-m:failed"));
  EXPECT_TRUE(Stamps().empty());
}

TEST_F(RunTest, ASelectionErrorEndsTheRunAfterTheFirstNoticesLines) {
  store.SetDue(
      {{Notice(1, RemindType::kInstant, R"(["x"])"), Notice(2, RemindType::kInstant, R"(["y"])")},
       base::InternalError("bad row"),
       {}});

  EXPECT_EQ(Run(kInstantJob).message(), "bad row");

  ASSERT_EQ(trace.OutLines().size(), 2u);
  EXPECT_EQ(trace.OutLines()[0], "send instant msg");
  EXPECT_THAT(trace.OutLines()[1], StartsWith("message++++++++model.Message{ID:1,"));
  EXPECT_EQ(trace.ErrText(), "[]string{\"x\"}\n");
  EXPECT_TRUE(sender.Payloads().empty());
  EXPECT_TRUE(store.Recorded().empty());
  EXPECT_TRUE(store.Marks().empty());
}

// A stop asked for during a run lets the send in flight finish and be recorded, and starts no
// other; the sends are counted by the platform's answer.
TEST_F(RunTest, AStopEndsTheRunBetweenTwoSendsAndTheSendsAreCounted) {
  store.SetDue(Selected({Notice(1, RemindType::kInstant, R"(["openid-refused"])"),
                         Notice(2, RemindType::kInstant, R"(["openid-in-flight"])"),
                         Notice(3, RemindType::kInstant, R"(["openid-not-sent"])")}));
  sender.Script({support::Refused(kRefusal), {.held = true}});
  store.SetMarksDelay(20ms);  // so that a mark left in the ledger's writer would show
  base::metrics::Registry metrics;
  Control ctl;
  ctl.sends.ok = &metrics.AddCounter("sends", "", {{"result", "ok"}});
  ctl.sends.failed = &metrics.AddCounter("sends", "", {{"result", "failed"}});
  std::stop_source stop;
  ctl.stop = stop.get_token();

  std::thread run([&] { EXPECT_TRUE(Run(kInstantJob, 1, ctl).ok()); });
  EXPECT_TRUE(sender.AwaitSends(2));  // the second send waits for its answer
  stop.request_stop();
  sender.Release();
  run.join();

  EXPECT_THAT(sender.Recipients(), ElementsAre("openid-refused", "openid-in-flight"));
  EXPECT_THAT(Stamps(), ElementsAre("2:update_at=now"));
  EXPECT_THAT(MarksOf(store), ElementsAre("openid-refused:failed", "openid-in-flight:sent"));
  // The recipient not sent stays pending.
  EXPECT_EQ(store.Recorded().size(), 3u);
  EXPECT_EQ(ctl.sends.ok->Value(), 1u);
  EXPECT_EQ(ctl.sends.failed->Value(), 1u);
  EXPECT_THAT(trace.ErrText(),
              EndsWith(Accepted(1001) + "[]string{\"openid-not-sent\"}\n" +
                       "push: stop requested: the run ends before its next send; the rest waits "
                       "for the next run\n"));
}

// Quiet hours: a run that comes due in them writes its first line and why it sends nothing,
// and is counted and remembered as held; one under way when they begin stops after the send
// in flight, and the rest stays pending.
TEST_F(RunTest, QuietHoursHoldARunBackAndStopOneUnderWay) {
  auto window = config::QuietHours::Parse("22:00-07:00");
  ASSERT_TRUE(window.ok());
  base::metrics::Registry metrics;
  std::atomic<bool> quietNow = true;
  std::atomic<int64_t> held = 0;
  const QuietGate gate{*window, [&] { return quietNow.load(); }, held,
                       &metrics.AddCounter("skipped", "", {{"reason", "quiet_hours"}})};
  Control ctl;
  ctl.quiet = &gate;
  store.SetDue(Selected({Notice(1, RemindType::kInstant, R"(["openid-1"])"),
                         Notice(2, RemindType::kInstant, R"(["openid-2"])")}));

  ASSERT_TRUE(Run(kInstantJob, 1, ctl).ok());
  EXPECT_TRUE(sender.Payloads().empty());
  EXPECT_TRUE(store.Recorded().empty());
  // Held as of the run's own time.
  EXPECT_EQ(held,
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  EXPECT_EQ(gate.skipped->Value(), 1u);
  EXPECT_THAT(trace.OutLines(), ElementsAre("send instant msg"));
  EXPECT_EQ(trace.ErrText(),
            "SendInstantMsg skipped: quiet hours (22:00-07:00): nothing is sent; what is due "
            "stays due, and the job runs when they end\n");

  // Out of them the run sends; they begin during its first send.
  quietNow = false;
  held = 0;
  sender.Script({{.held = true}});
  std::thread run([&] { EXPECT_TRUE(Run(kInstantJob, 1, ctl).ok()); });
  EXPECT_TRUE(sender.AwaitSends(1));
  quietNow = true;
  sender.Release();
  run.join();
  EXPECT_THAT(sender.Recipients(), ElementsAre("openid-1"));
  EXPECT_THAT(MarksOf(store), ElementsAre("openid-1:sent"));
  EXPECT_EQ(store.Recorded().size(), 2u);  // openid-2 stays pending
  EXPECT_NE(held, 0);
  EXPECT_EQ(gate.skipped->Value(), 1u);  // the run was not skipped: it stopped
  EXPECT_THAT(trace.ErrText(),
              EndsWith("[]string{\"openid-2\"}\n"
                       "SendInstantMsg: quiet hours (22:00-07:00) began: the run stops sending, "
                       "and its recipients not sent yet stay pending until they end\n"));
}

// The sending controls: a send they hold back is not made and writes none of a send's lines;
// its row gets the control's state and why, its notice is stamped (handled for the cycle), it
// is counted by its state, and one line at the end of the run sums them up.
TEST_F(RunTest, TheSendingControlsHoldSendsBack) {
  config::PushConfig config;
  config.FollowerDailyCap = 2;
  config.DedupeWindow = 3600;
  config.AllowOnly = std::vector<std::string>{"openid-a", "openid-b"};
  // openid-b had one send accepted today, of another notice.
  store.SetHistory(
      std::vector<ledger::AcceptedSend>{{{9, base::Time(), 0},
                                         "openid-b",
                                         TimeOf(support::LocalTime(2026, 12, 16, 8, 0, 0)),
                                         R"({"template_id":"X"})"}});
  const std::string same = R"({"template_id":"TPL-1"})";
  store.SetDue(Selected({
      Notice(1, RemindType::kInstant, R"(["openid-a","openid-c"])", same),  // c: suppressed
      Notice(2, RemindType::kInstant, R"(["openid-a"])", same),             // duplicate
      Notice(3, RemindType::kInstant, R"(["openid-a","openid-b"])", R"({"template_id":"T3"})"),
      Notice(4, RemindType::kInstant, R"(["openid-a","openid-b"])", R"({"template_id":"T4"})"),
  }));
  base::metrics::Registry metrics;
  Control ctl;
  for (auto [counter, result] : {std::pair{&ctl.sends.ok, "ok"},
                                 {&ctl.sends.capped, "capped"},
                                 {&ctl.sends.duplicate, "duplicate"},
                                 {&ctl.sends.suppressed, "suppressed"}}) {
    *counter = &metrics.AddCounter("sends", "", {{"result", result}});
  }

  ASSERT_TRUE(RunWithoutLease(kInstantJob, {store, sender, trace, config}, now, ctl).ok());
  EXPECT_THAT(sender.Recipients(), ElementsAre("openid-a", "openid-a", "openid-b"));
  EXPECT_THAT(MarksOf(store),
              ElementsAre("openid-a:sent", "openid-c:suppressed", "openid-a:duplicate",
                          "openid-a:sent", "openid-b:sent", "openid-a:capped", "openid-b:capped"));
  EXPECT_EQ(store.Marks()[5].Result.Errmsg,
            "not sent: the follower has had 2 template messages today ([push] "
            "follower_daily_cap)");
  EXPECT_FALSE(store.Marks()[5].Result.Errcode.has_value());
  EXPECT_FALSE(store.Marks()[5].SentAt.has_value());
  // Every notice is handled: the ones that only held sends back are stamped too.
  EXPECT_THAT(Stamps(), ::testing::UnorderedElementsAre("1:update_at=now", "1:update_at=now",
                                                        "2:update_at=now", "3:update_at=now",
                                                        "3:update_at=now", "4:update_at=now",
                                                        "4:update_at=now"));
  EXPECT_EQ(ctl.sends.ok->Value(), 3u);
  EXPECT_EQ(ctl.sends.capped->Value(), 2u);
  EXPECT_EQ(ctl.sends.duplicate->Value(), 1u);
  EXPECT_EQ(ctl.sends.suppressed->Value(), 1u);
  const std::string err = trace.ErrText();
  EXPECT_EQ(Count(err, "wxresp========="), 3u);
  EXPECT_EQ(Count(err, "data2++++++++++"), 3u);
  EXPECT_THAT(err, EndsWith("SendInstantMsg: the sending controls held back 4 sends: 2 capped, 1 "
                            "duplicate, 1 suppressed\n"));

  // Without the history the run sends nothing and fails with the reason.
  MemoryStore unread;
  unread.SetDue(Selected({Notice(1, RemindType::kInstant, R"(["openid-a"])", same)}));
  unread.SetHistory(base::UnavailableError("Error 2013: Lost connection"));
  EXPECT_EQ(RunWithoutLease(kInstantJob, {unread, sender, trace, config}, now, ctl).message(),
            "Error 2013: Lost connection");
  EXPECT_EQ(sender.Recipients().size(), 3u);
}

// A notice cancelled while a run sends it: its send in flight finishes and is recorded (but
// does not stamp the notice), its other sends are not made, its rows still pending are closed
// as cancelled before the run lets go of it, and the run goes on with the next notice. One
// cancelled before the run reached it gets its lines and nothing else.
TEST_F(RunTest, ANoticeCancelledMidRunGetsNoMoreSends) {
  store.SetDue(Selected({Notice(1, RemindType::kInstant, R"(["c-1","c-2","c-3"])"),
                         Notice(2, RemindType::kInstant, R"(["other"])"),
                         Notice(3, RemindType::kInstant, R"(["gone-1"])")}));
  store.Cancel(3);
  sender.Script({{.held = true}});
  std::thread run([&] { EXPECT_TRUE(Run(kInstantJob).ok()); });
  EXPECT_TRUE(sender.AwaitSends(1));
  store.Cancel(1);
  sender.Release();
  run.join();

  EXPECT_THAT(sender.Recipients(), ElementsAre("c-1", "other"));
  EXPECT_THAT(MarksOf(store), ElementsAre("c-1:sent", "other:sent"));
  EXPECT_THAT(store.CancelledRows(), ElementsAre(1));
  for (int64_t position : {1, 2}) {
    EXPECT_EQ(store.StateOf({1, base::Time(), position}), ledger::kCancelled);
  }
  EXPECT_THAT(RecordedOf(store, base::Time()),
              ElementsAre("1/0:c-1", "1/1:c-2", "1/2:c-3", "2/0:other"));
  EXPECT_THAT(Stamps(), ElementsAre("2:update_at=now"));
  EXPECT_EQ(Count(trace.ErrText(), "wxresp========="), 2u);
  EXPECT_EQ(trace.OutLines().size(), 4u);
  EXPECT_THAT(trace.ErrText(), EndsWith("[]string{\"gone-1\"}\n"));
  // Held while sent, and let go of at their end.
  EXPECT_THAT(store.Held(), ElementsAre(1, 2));
  EXPECT_THAT(store.Released(), ElementsAre(1, 2));
}

// A lease lost to another instance stops the sending with its line: the sends in flight
// finish and are recorded, the rest stay unsent.
TEST_F(RunTest, ALeaseLostMidRunStopsTheSending) {
  for (int64_t concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    sender.Script({}, {.held = true});
    auto notice =
        std::make_shared<NoticeRun>(Notice(1, RemindType::kInstant, Targets(20)), base::Time(), 0);
    std::atomic<bool> lost = false;
    {
      Committer committer(store, kInstantJob, "owner");
      Dispatcher dispatcher(kInstantJob, sender, committer, trace, concurrency,
                            {{}, [&] { return lost.load(); }});
      std::thread run([&] {
        for (int64_t i = 0; i < 20; ++i) {
          if (!dispatcher.Dispatch({notice, {1, base::Time(), i}, "r" + std::to_string(i)})) {
            return;
          }
        }
      });
      EXPECT_TRUE(sender.AwaitInFlight(concurrency));
      lost = true;
      sender.Release();
      run.join();
      dispatcher.Drain();
      EXPECT_TRUE(dispatcher.Stopped());
    }

    EXPECT_EQ(sender.Payloads().size(), static_cast<size_t>(concurrency));
    EXPECT_EQ(store.Marks().size(), static_cast<size_t>(concurrency));
    for (const ledger::Mark& m : store.Marks()) EXPECT_EQ(m.State, ledger::kSent);
    // Stamped at its first accepted send; the run did not reach the notice's end.
    EXPECT_EQ(StampsOf(store, began).size(), 1u);
    const std::string line =
        "SendInstantMsg: the lease of the job ran out and another instance took it: the run "
        "stops sending, and its recipients not sent yet stay pending";
    auto lines = trace.ErrLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  }
}

TEST_F(RunTest, TheQuotaStopsTheSendingAndLeavesTheRestPending) {
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(6))}));
  sender.Script({support::Accepted(), support::Accepted(), support::Refused(kQuotaAnswer)});

  ASSERT_TRUE(Run(kInstantJob).ok());

  EXPECT_THAT(sender.Recipients(), ElementsAre("r0", "r1", "r2"));
  EXPECT_THAT(trace.ErrText(), EndsWith(Answered(kQuotaAnswer) + kQuotaLine));
  EXPECT_EQ(store.Recorded().size(), 6u);
  // The refused recipient waits with the others, its errcode noted; r3 to r5 keep their rows.
  EXPECT_THAT(MarksOf(store), ElementsAre("r0:sent", "r1:sent", "r2:pending"));
  const ledger::Mark quota = store.Marks()[2];
  EXPECT_EQ(quota.Result.Errcode, kQuotaErrcode);
  EXPECT_EQ(quota.Result.Errmsg, "reach max api daily quota limit");
  EXPECT_FALSE(quota.SentAt.has_value());
  EXPECT_EQ(Stamps().size(), 2u);
}

// Above a concurrency of 1, each recipient's lines stay together, and a delay run still counts
// one push.
TEST_F(RunTest, ParallelSendsKeepEachRecipientsLinesTogether) {
  std::vector<support::SenderAnswer> answers;
  for (int i = 0; i < 24; ++i) answers.push_back(support::Accepted((i * 7 % 20) * 1ms));
  sender.Script(answers);
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(24))}));

  ASSERT_TRUE(Run(kInstantJob, 8).ok());

  // The recipients' line, then data2, jsonstr with its JSON text, and wxresp, for the same
  // recipient every time.
  auto lines = trace.ErrLines();
  ASSERT_EQ(lines.size(), 1u + 24u * 3u);
  EXPECT_THAT(lines[0], StartsWith("[]string{\"r0\", \"r1\","));
  std::set<std::string> grouped;
  for (size_t i = 1; i < lines.size(); i += 3) {
    std::smatch to;
    ASSERT_TRUE(std::regex_search(lines[i], to, std::regex("^data2.*touser:(r\\d+)\\]$")))
        << lines[i];
    EXPECT_EQ(lines[i + 1],
              "jsonstr++++++++\n{\"template_id\":\"TPL-1\",\"touser\":\"" + to[1].str() + "\"}");
    EXPECT_THAT(lines[i + 2], StartsWith("wxresp========="));
    grouped.insert(to[1].str());
  }
  EXPECT_EQ(grouped.size(), 24u);
  EXPECT_EQ(store.Marks().size(), 24u);

  model::Message delay = Notice(2, RemindType::kDelay, Targets(5, "x"));
  delay.PushLimit = 3;
  store.SetDue(Selected({delay}));
  ASSERT_TRUE(Run(kDelayJob, 8).ok());
  // Stamped with the count read plus one, at its first accepted send and at most once more.
  std::vector<std::string> stamps;
  for (const std::string& stamp : Stamps()) {
    if (stamp.starts_with("2:")) stamps.push_back(stamp);
  }
  ASSERT_FALSE(stamps.empty());
  EXPECT_LE(stamps.size(), 2u);
  for (const std::string& stamp : stamps) EXPECT_EQ(stamp, "2:push_count=1,update_at=now");
}

TEST_F(RunTest, NeverMoreThanConcurrencySendsInFlight) {
  const std::pair<int64_t, size_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {8, 8}};
  for (const auto& [concurrency, most] : cases) {
    SCOPED_TRACE(concurrency);
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    sender.Script({}, {.held = true});
    store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(30))}));

    std::thread run([&, concurrency] {
      EXPECT_TRUE(RunWithoutLease(kInstantJob, {store, sender, trace, {concurrency}}, now).ok());
    });
    EXPECT_TRUE(sender.AwaitInFlight(most));
    std::this_thread::sleep_for(50ms);  // time for a send beyond the limit to start
    EXPECT_EQ(sender.Payloads().size(), most);
    sender.Release();
    run.join();

    EXPECT_EQ(sender.MaxInFlight(), most);
    auto sent = sender.Recipients();
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 30u);
    EXPECT_EQ(sent.size(), 30u);
    if (most == 1) {
      EXPECT_EQ(nlohmann::json(sent).dump(), Targets(30));  // in recipient order
    }
  }
}

// When the run returns, every send made has its mark written, also when the sending stopped
// early; no slot sends while its last mark waits.
TEST_F(RunTest, EveryMarkIsWrittenWhenTheRunReturns) {
  struct Case {
    int64_t concurrency;
    int quotaAt;  // the send refused for the quota; -1: none
  };
  for (const Case& c : {Case{1, -1}, Case{4, -1}, Case{1, 100}, Case{4, 100}}) {
    SCOPED_TRACE(std::to_string(c.concurrency) + " " + std::to_string(c.quotaAt));
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    store.SetMarksDelay(2ms);  // a transaction takes a while: marks wait for it
    std::vector<support::SenderAnswer> answers(std::max(c.quotaAt, 0), support::Accepted());
    if (c.quotaAt >= 0) answers.push_back(support::Refused(kQuotaAnswer));
    sender.Script(answers);
    store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(450))}));

    ASSERT_TRUE(RunWithoutLease(kInstantJob, {store, sender, trace, {c.concurrency}}, now).ok());

    // Each recipient sent has its mark, once.
    auto sent = sender.Recipients();
    std::multiset<std::string> marked;
    std::vector<std::string> pending;
    for (const ledger::Mark& m : store.Marks()) {
      marked.insert(m.OpenID);
      if (m.State == ledger::kPending) pending.push_back(m.OpenID);
    }
    EXPECT_EQ(marked, std::multiset<std::string>(sent.begin(), sent.end()));
    if (c.quotaAt < 0) {
      EXPECT_EQ(sent.size(), 450u);
      EXPECT_TRUE(pending.empty());
    } else {
      ASSERT_GT(sent.size(), static_cast<size_t>(c.quotaAt));
      EXPECT_LT(sent.size(), 450u);
      EXPECT_THAT(pending, ElementsAre(sent[c.quotaAt]));  // the one refused for the quota
    }
  }
}

// Recipients that an earlier run left pending go first, in their cycle, although their notice
// is not due; their sends stamp it like any other.
TEST_F(RunTest, PendingRecipientsAreResumedBeforeTheDueNotices) {
  model::Message interrupted = Notice(1, RemindType::kInstant, Targets(6));
  interrupted.UpdateAt = TimeOf(support::LocalTime(2026, 12, 16, 9, 29, 0));
  Pending pending{{interrupted}, {}};
  for (int64_t i = 2; i < 6; ++i) {
    pending.Rows.push_back({{1, base::Time(), i}, "r" + std::to_string(i), false});
  }
  store.SetPending(pending);
  store.SetDue(Selected({Notice(2, RemindType::kInstant, R"(["x"])")}));

  ASSERT_TRUE(Run(kInstantJob).ok());

  EXPECT_THAT(sender.Recipients(), ElementsAre("r2", "r3", "r4", "r5", "x"));
  auto out = trace.OutLines();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_THAT(out[1], StartsWith("message++++++++model.Message{ID:1,"));
  EXPECT_THAT(out[2], StartsWith("message++++++++model.Message{ID:2,"));
  EXPECT_THAT(trace.ErrText(), StartsWith("[]string{\"r2\", \"r3\", \"r4\", \"r5\"}\n"
                                          "data2++++++++++map[template_id:TPL-1 touser:r2]\n"));
  EXPECT_THAT(Stamps(), ElementsAre("1:update_at=now", "1:update_at=now", "2:update_at=now"));
  // Only the due cycle is recorded; the resumed rows are marked in their own.
  EXPECT_THAT(RecordedOf(store, base::Time()), ElementsAre("2/0:x"));
  auto marks = store.Marks();
  ASSERT_EQ(marks.size(), 5u);
  for (int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(marks[i].key.MessageID, 1);
    EXPECT_TRUE(marks[i].key.Cycle.IsZero());
    EXPECT_EQ(marks[i].key.Position, i + 2);
    EXPECT_EQ(marks[i].State, ledger::kSent);
  }
  EXPECT_TRUE(store.Superseded().empty());
}

// A notice due again goes to every recipient in its new cycle, once; the pending rows of its
// older cycle are closed rather than sent as well.
TEST_F(RunTest, ANoticeDueAgainClosesThePendingRowsOfItsOlderCycle) {
  const base::Time cycle = TimeOf(support::LocalTime(2026, 12, 16, 7, 0, 0));
  model::Message m = Notice(1, RemindType::kInstant, Targets(3));
  m.UpdateAt = cycle;
  store.SetPending(
      Pending{{m}, {{{1, base::Time(), 1}, "r1", false}, {{1, base::Time(), 2}, "r2", false}}});
  store.SetDue(Selected({m}));

  ASSERT_TRUE(Run(kInstantJob).ok());

  EXPECT_THAT(sender.Recipients(), ElementsAre("r0", "r1", "r2"));
  ASSERT_EQ(store.Superseded().size(), 1u);
  EXPECT_EQ(store.Superseded()[0].first, 1);
  EXPECT_EQ(store.Superseded()[0].second, cycle);
  EXPECT_THAT(RecordedOf(store, cycle), ElementsAre("1/0:r0", "1/1:r1", "1/2:r2"));
  for (const ledger::Mark& mark : store.Marks()) EXPECT_EQ(mark.key.Cycle, cycle);
}

// A delay cycle is counted once, however many runs it takes: the rows say whether an earlier
// send of the cycle was accepted, and so counted already.
TEST_F(RunTest, AResumedDelayCycleCountsOnePush) {
  struct Case {
    bool counted;
    int64_t countRead;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {true, 1, {"d1"}},         // counted when d0 was accepted
      {false, 0, {"d1"}},        // d0 was refused: this run counts it
      {false, 0, {"d0", "d1"}},  // the whole cycle left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.size());
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    model::Message m = Notice(1, RemindType::kDelay, R"(["d0","d1"])");
    m.PushCount = c.countRead;
    m.PushLimit = 1;
    Pending pending{{m}, {}};
    for (const std::string& to : c.left) {
      pending.Rows.push_back({{1, runDate, to == "d0" ? 0 : 1}, to, c.counted});
    }
    store.SetPending(pending);

    ASSERT_TRUE(RunWithoutLease(kDelayJob, {store, sender, trace, {}}, now).ok());

    EXPECT_EQ(sender.Recipients(), c.left);
    EXPECT_EQ(StampsOf(store, began),
              std::vector<std::string>(std::min<size_t>(c.left.size(), 2),
                                       "1:push_count=1,status=1,update_at=now"));
  }
}

// Pending rows that cannot be read cost the ledger, not the followers: they wait for a later
// run, and the due notices go out.
TEST_F(RunTest, PendingRowsThatCannotBeReadDoNotHoldTheSends) {
  store.SetPending(base::UnavailableError("database down"));
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(3))}));

  ASSERT_TRUE(Run(kInstantJob, 2).ok());

  auto sent = sender.Recipients();
  EXPECT_THAT(std::set<std::string>(sent.begin(), sent.end()), ElementsAre("r0", "r1", "r2"));
  EXPECT_EQ(store.Marks().size(), 3u);
}

// A write that fails now and then (a lost race with another instance, a dropped connection) is
// tried again and loses nothing; one that still fails stops the sending, since what the run
// sends from then on could not be recorded and would be sent again: only the sends in flight
// may be, one a slot. The first write is the record of the recipients, without which nothing
// is sent; then the commits of marks and stamps.
TEST_F(RunTest, WritesAreTriedAgainAndARunThatCannotRecordStopsSending) {
  const std::string deadlock =
      "Error 1213 (40001): Deadlock found when trying to get lock; try restarting transaction";
  struct Case {
    const JobSpec* job;
    int64_t concurrency;
    base::Status err;
    int skip;        // writes that go through first
    int times;       // writes that fail then; -1: every one
    bool stops;      // else the run sends everything
    bool sendsNone;  // the recipients could not be recorded
  };
  const Case cases[] = {
      {&kInstantJob, 1, base::InternalError(deadlock), 0, 3, false, false},
      {&kInstantJob, 1, base::UnavailableError("database down"), 0, 2, false, false},
      {&kInstantJob, 4, base::UnavailableError("database down"), 1, 3, false, false},
      {&kPeriodJob, 1, base::UnavailableError("database down"), 1, 3, false, false},
      {&kInstantJob, 1, base::UnavailableError("database down"), 0, -1, true, true},
      {&kInstantJob, 1, base::UnavailableError("database down"), 1, -1, true, false},
      {&kInstantJob, 4, base::UnavailableError("database down"), 1, -1, true, false},
      {&kDelayJob, 2, base::UnavailableError("database down"), 1, -1, true, false},
      {&kPeriodJob, 4, base::UnavailableError("database down"), 1, -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.job->name) + " concurrency " + std::to_string(c.concurrency) +
                 " after " + std::to_string(c.skip) + " failing " + std::to_string(c.times));
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    // Answers that take a moment, as the platform's do, so that a commit fails while the other
    // slots' sends are under way.
    sender.Script({}, support::Accepted(100ms));
    store.SetDue(Selected({Notice(1, c.job->remind, Targets(12))}));
    store.FailWrites(c.err, c.times, c.skip);

    ASSERT_TRUE(RunWithoutLease(*c.job, {store, sender, trace, {c.concurrency}}, now).ok());

    auto lines = trace.ErrLines();
    if (!c.stops) {
      EXPECT_EQ(sender.Payloads().size(), 12u);
      EXPECT_EQ(store.Marks().size(), 12u);
      for (const ledger::Mark& m : store.Marks()) EXPECT_EQ(m.State, ledger::kSent);
      continue;
    }
    const size_t inFlight = static_cast<size_t>(c.concurrency);
    if (c.sendsNone) {
      EXPECT_TRUE(sender.Payloads().empty());
    } else {
      EXPECT_GE(sender.Payloads().size(), 1u);
      EXPECT_LE(sender.Payloads().size(), inFlight);
    }
    EXPECT_TRUE(store.Marks().empty());
    const std::string line = std::string(c.job->name) +
                             ": the delivery ledger cannot be written: database down: the run "
                             "stops sending, and its recipients not sent yet stay pending for a "
                             "later run";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << trace.ErrText();
  }
}

// A slot makes its next send only once the mark of its last answer is committed: at no moment
// are more sends unrecorded (made and not committed) than there are slots, however slow the
// commits, so that a run killed at any moment repeats at most one send a slot.
TEST_F(RunTest, NoSlotSendsWhileItsLastMarkWaits) {
  for (int64_t concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    store.SetMarksDelay(30ms);
    store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(40))}));
    std::atomic<size_t> mostUnrecorded = 0;
    sender.OnSend([&] {
      const size_t unrecorded = sender.Payloads().size() - store.Marks().size();
      size_t most = mostUnrecorded.load();
      while (unrecorded > most && !mostUnrecorded.compare_exchange_weak(most, unrecorded)) {
      }
    });

    ASSERT_TRUE(RunWithoutLease(kInstantJob, {store, sender, trace, {concurrency}}, now).ok());

    EXPECT_EQ(sender.Payloads().size(), 40u);
    EXPECT_GE(mostUnrecorded.load(), static_cast<size_t>(concurrency));
    EXPECT_LE(mostUnrecorded.load(), static_cast<size_t>(concurrency));
    // The marks answered while a commit was under way went together in the next one.
    const std::vector<size_t> commits = store.Commits();
    if (concurrency > 1) EXPECT_LT(commits.size(), 40u);
  }
}

// With many slots, commits are written by several writers at once and may end out of order:
// a notice is let go of only once every one of its marks is committed, and once only.
TEST_F(RunTest, ManySlotsLetGoOfANoticeOnlyAfterAllItsMarks) {
  MemoryStore store;
  ScriptedSender sender;
  RecordedTrace trace;
  store.SetMarksDelay(1ms, 4ms);
  std::vector<model::Message> notices;
  for (int64_t id = 1; id <= 300; ++id) {
    notices.push_back(Notice(id, RemindType::kInstant, Targets(static_cast<int>(1 + id % 5))));
  }
  store.SetDue(Selected(notices));

  ASSERT_TRUE(RunWithoutLease(kInstantJob, {store, sender, trace, {200}}, now).ok());

  std::map<int64_t, size_t> marks;
  for (const ledger::Mark& m : store.Marks()) ++marks[m.key.MessageID];
  std::vector<int64_t> released = store.Released();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(std::adjacent_find(released.begin(), released.end()), released.end());
  EXPECT_EQ(released.size(), notices.size());
  EXPECT_EQ(store.MarkedWhenReleased(), marks);
  for (const model::Message& n : notices) EXPECT_EQ(marks[n.ID], 1 + n.ID % 5) << n.ID;
}

// A notice of more recipients than a chunk: each chunk of 1,000 is recorded just before its
// sends, every recipient once in its place, and the notice is stamped only once every recipient
// is recorded (a run that ended before would leave it due with this cycle).
TEST_F(RunTest, ALongListIsRecordedAndSentAChunkAtATime) {
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(2500))}));

  ASSERT_TRUE(Run(kInstantJob, 8).ok());

  EXPECT_THAT(store.Records(), ElementsAre(1000, 1000, 500));
  auto sent = sender.Recipients();
  EXPECT_EQ(sent.size(), 2500u);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 2500u);
  auto recorded = store.Recorded();
  ASSERT_EQ(recorded.size(), 2500u);
  for (size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].key.Position, static_cast<int64_t>(i));
    EXPECT_EQ(recorded[i].OpenID, "r" + std::to_string(i));
  }
  EXPECT_EQ(store.Marks().size(), 2500u);
  ASSERT_FALSE(store.Stamps().empty());
  for (const auto& stamp : store.Stamps()) EXPECT_EQ(stamp.recorded, 2500u);
  // The recipients' line names them all, once, in order.
  const std::string line = trace.ErrLines().at(0);
  EXPECT_THAT(line, StartsWith("[]string{\"r0\", \"r1\", "));
  EXPECT_THAT(line, EndsWith(", \"r2499\"}"));
  EXPECT_EQ(Count(line, "\", \""), 2499u);
}

// A notice whose list is stored in chunks: its target names them, its line and its sends take
// them in order, positions running on from one chunk to the next.
TEST_F(RunTest, AListStoredInChunksIsReadChunkByChunk) {
  model::Message m = Notice(1, RemindType::kDelay, notices::ChunkedTarget({5, 2}));
  m.PushLimit = 1;
  store.SetDue(Selected({m}));
  store.SetChunks(1, {R"(["a","b","c"])", R"(["d","e"])"});

  ASSERT_TRUE(Run(kDelayJob).ok());

  EXPECT_THAT(sender.Recipients(), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_THAT(RecordedOf(store, runDate), ElementsAre("1/0:a", "1/1:b", "1/2:c", "1/3:d", "1/4:e"));
  EXPECT_EQ(trace.ErrText(), "[]string{\"a\", \"b\", \"c\", \"d\", \"e\"}\n" + Accepted(1001) +
                                 Accepted(1002) + Accepted(1003) + Accepted(1004) + Accepted(1005));
  ASSERT_EQ(trace.OutLines().size(), 2u);
  EXPECT_THAT(trace.OutLines()[1], HasSubstr(R"(Target:"{\"recipients\":5,\"chunks\":2}")"));
}

// A notice due again with a cycle a run recorded before (it ended before the notice's stamp):
// the rows that run handled are kept and not sent again, and the notice is stamped even when
// every send of this run is refused. The period job sends every run again.
TEST_F(RunTest, ACycleRecordedBeforeKeepsWhatWasHandled) {
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(4))}));
  store.SetRow({1, base::Time(), 0}, "r0", ledger::kSent);
  store.SetRow({1, base::Time(), 1}, "r1", ledger::kCapped);
  store.SetRow({1, base::Time(), 2}, "r2", ledger::kFailed);
  sender.Script({}, support::Refused(kRefusal));

  ASSERT_TRUE(Run(kInstantJob).ok());

  EXPECT_THAT(sender.Recipients(), ElementsAre("r2", "r3"));
  EXPECT_EQ(store.StateOf({1, base::Time(), 0}), ledger::kSent);
  EXPECT_EQ(store.StateOf({1, base::Time(), 1}), ledger::kCapped);
  EXPECT_THAT(Stamps(), ElementsAre("1:update_at=now"));

  MemoryStore period;
  ScriptedSender again;
  period.SetDue(Selected({Notice(2, RemindType::kPeriod, Targets(2))}));
  period.SetRow({2, runDate, 0}, "r0", ledger::kSent);
  ASSERT_TRUE(RunWithoutLease(kPeriodJob, {period, again, trace, {}}, now).ok());
  EXPECT_THAT(again.Recipients(), ElementsAre("r0", "r1"));
}

// Recipients with data of their own: each gets the notice's payload with its fields in place of
// the notice's of the same key, or beside them, in its send and in its data2 and jsonstr lines;
// the others get the notice's own, byte for byte. The data is read a chunk of recipients at a
// time, for a notice that has some only, and when it cannot be read nothing of the chunk goes
// out: the run fails with the reason, its recipients pending for the next run.
TEST_F(RunTest, RecipientsWithDataOfTheirOwnGetTheirOwnPayload) {
  const std::string content =
      R"({"data":{"first":{"value":"Hello","color":"red"},"keyword1":{"value":"A-0","color":""}},)"
      R"("miniprogram":{"appid":"","pagepath":""},"template_id":"TPL-1"})";
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(2500), content),
                         Notice(2, RemindType::kInstant, R"(["plain"])", content)}));
  store.SetRecipientData(1, {{1, R"({"keyword1":{"value":"A\u003c1 \u0026 B","color":"#173177"}})"},
                             {1500, R"({"remark":{"value":"Thanks","color":""}})"},
                             {2499, R"({"first":{"value":"Bye","color":"blue"}})"}});

  ASSERT_TRUE(Run(kInstantJob).ok());

  auto payloads = sender.Payloads();
  ASSERT_EQ(payloads.size(), 2501u);
  auto sent = [](std::string fields, const std::string& to) {
    return R"({"data":{)" + fields +
           R"(},"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL-1","touser":")" + to +
           "\"}";
  };
  const std::string first = R"("first":{"color":"red","value":"Hello"})";
  const std::string keyword = R"("keyword1":{"color":"","value":"A-0"})";
  EXPECT_EQ(payloads[0], sent(first + "," + keyword, "r0"));
  EXPECT_EQ(payloads[1],
            sent(first + R"(,"keyword1":{"color":"#173177","value":"A\u003c1 \u0026 B"})", "r1"));
  EXPECT_EQ(payloads[2], sent(first + "," + keyword, "r2"));
  EXPECT_EQ(payloads[1500],
            sent(first + "," + keyword + R"(,"remark":{"color":"","value":"Thanks"})", "r1500"));
  EXPECT_EQ(payloads[2499], sent(R"("first":{"color":"blue","value":"Bye"},)" + keyword, "r2499"));
  EXPECT_EQ(payloads[2500], sent(first + "," + keyword, "plain"));
  // The lines show what was sent; the notice's own lines are as they always are.
  const std::string err = trace.ErrText();
  EXPECT_THAT(err, HasSubstr("data2++++++++++map[data:map[first:map[color:red value:Hello] "
                             "keyword1:map[color:#173177 value:A<1 & B]] miniprogram:map[appid: "
                             "pagepath:] template_id:TPL-1 touser:r1]\njsonstr++++++++\n" +
                             payloads[1] + "\n"));
  EXPECT_THAT(trace.OutLines()[1], HasSubstr("MsgContent:\"{\\\"data\\\":{\\\"first\\\":"));
  // Three chunks of notice 1; notice 2 has none, so none is read for it.
  EXPECT_THAT(store.RecipientDataReads(), ElementsAre(1000u, 1000u, 500u));

  // Resumed rows of the same notice get their data too.
  MemoryStore resumed;
  model::Message interrupted = Notice(1, RemindType::kInstant, Targets(2500), content);
  resumed.SetPending(Pending{
      {interrupted}, {{{1, base::Time(), 1}, "r1", false}, {{1, base::Time(), 7}, "r7", false}}});
  resumed.SetRecipientData(1, {{1, R"({"keyword1":{"value":"again","color":""}})"}});
  ScriptedSender again;
  ASSERT_TRUE(RunWithoutLease(kInstantJob, {resumed, again, trace, {}}, now).ok());
  EXPECT_THAT(again.Payloads(),
              ElementsAre(sent(first + R"(,"keyword1":{"color":"","value":"again"})", "r1"),
                          sent(first + "," + keyword, "r7")));

  // Data that cannot be read: nothing of the notice is sent.
  MemoryStore unread;
  unread.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(3), content)}));
  unread.FailRecipientData(base::UnavailableError("Error 2013: Lost connection"));
  ScriptedSender none;
  EXPECT_EQ(RunWithoutLease(kInstantJob, {unread, none, trace, {}}, now).message(),
            "Error 2013: Lost connection");
  EXPECT_TRUE(none.Payloads().empty());
  EXPECT_EQ(unread.Recorded().size(), 3u);  // pending for the next run
}

// The dedupe window compares what a follower gets: a recipient's own payload, with its data.
TEST_F(RunTest, TheSendingControlsCompareARecipientsOwnPayload) {
  config::PushConfig config;
  config.DedupeWindow = 3600;
  const std::string content = R"({"data":{"k":{"value":"base","color":""}},"template_id":"T"})";
  const base::Time at = TimeOf(support::LocalTime(2026, 12, 16, 9, 0, 0));
  // An hour ago: a and b got notice 9, the same payload, each with data of its own.
  store.SetHistory(std::vector<ledger::AcceptedSend>{
      {{9, base::Time(), 0}, "a", at, content, R"({"k":{"value":"order 1","color":""}})"},
      {{9, base::Time(), 1}, "b", at, content, R"({"k":{"value":"order 2","color":""}})"}});
  store.SetDue(Selected({Notice(1, RemindType::kInstant, R"(["a","b","c"])", content)}));
  store.SetRecipientData(1, {{0, R"({"k":{"value":"order 1","color":""}})"},
                             {1, R"({"k":{"value":"order 3","color":""}})"}});

  ASSERT_TRUE(RunWithoutLease(kInstantJob, {store, sender, trace, config}, now).ok());
  EXPECT_THAT(MarksOf(store), ElementsAre("a:duplicate", "b:sent", "c:sent"));
}

// The platform's limits ([push] refusals = "classified").

// A platform that stands 8 sends in flight, against 32 slots: the run narrows to what it
// stands (each throttled recipient tried again later in the run), every recipient is accepted
// once, few calls are refused, and the run says that it narrowed.
TEST_F(RunTest, AThrottlingPlatformNarrowsTheRunToWhatItStands) {
  base::metrics::Registry metrics;
  WidthCounters wc{&metrics.AddGauge("width", ""), &metrics.AddCounter("down", ""),
                   &metrics.AddCounter("up", "")};
  Width width(32, wc, 5ms);
  Control ctl;
  ctl.width = &width;
  ctl.sends.ok = &metrics.AddCounter("ok", "");
  ctl.sends.throttled = &metrics.AddCounter("throttled", "");
  ctl.sends.failed = &metrics.AddCounter("failed", "");
  sender.BusyAbove(8);
  sender.Script({}, support::Accepted(5ms));
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(1000))}));

  ASSERT_TRUE(RunWith(Classified(32), ctl).ok());

  std::map<std::string, int> sent;
  for (const ledger::Mark& m : store.Marks()) {
    EXPECT_EQ(m.State, ledger::kSent) << m.OpenID;
    ++sent[m.OpenID];
  }
  EXPECT_EQ(sent.size(), 1000u);
  for (const auto& [to, n] : sent) EXPECT_EQ(n, 1) << to;
  const size_t calls = sender.Payloads().size();
  EXPECT_LE(calls - 1000, calls / 10) << calls << " calls";
  EXPECT_EQ(ctl.sends.ok->Value(), 1000u);
  EXPECT_EQ(ctl.sends.throttled->Value(), calls - 1000);
  EXPECT_EQ(ctl.sends.failed->Value(), 0u);
  EXPECT_GE(wc.down->Value(), 2u);
  EXPECT_EQ(wc.width->Value(), width.Current());
  EXPECT_LE(width.Current(), 16);
  const std::regex narrowed(
      "SendInstantMsg: the platform throttled (\\d+) sends: the run narrowed its sends in "
      "flight from 32 to (\\d+) at the narrowest and ended at (\\d+); recipients still "
      "throttled stay pending for a later run\n");
  std::smatch m;
  const std::string err = trace.ErrText();
  ASSERT_TRUE(std::regex_search(err, m, narrowed)) << err.substr(err.size() - 500);
  EXPECT_EQ(std::stoul(m[1]), calls - 1000);
  EXPECT_LE(std::stoi(m[2]), 8);
  EXPECT_EQ(std::stoi(m[3]), width.Current());
}

// A recipient throttled at every try waits for the next run, with the errcode noted; the
// others go on.
TEST_F(RunTest, ARecipientThrottledAtEveryTryWaitsForTheNextRun) {
  const std::string busy = R"({"errcode":-1,"errmsg":"system error"})";
  std::vector<support::SenderAnswer> answers(kThrottledTries, support::Refused(busy));
  sender.Script(answers);
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(2))}));
  Width width(1, {}, 1ms);
  Control ctl;
  ctl.width = &width;

  ASSERT_TRUE(RunWith(Classified(1), ctl).ok());

  EXPECT_THAT(sender.Recipients(), ElementsAre("r0", "r0", "r0", "r0", "r1"));
  EXPECT_THAT(MarksOf(store), ElementsAre("r0:pending", "r1:sent"));
  const ledger::Mark waiting = store.Marks()[0];
  EXPECT_EQ(waiting.Result.Errcode, -1);
  EXPECT_FALSE(waiting.SentAt.has_value());
  EXPECT_EQ(Count(trace.ErrText(), Answered(busy)), 4u);
}

// A platform that throttles every send: after 3 recipients throttled at every try the run stops
// sending, with one line; what is left stays pending.
TEST_F(RunTest, APlatformThatThrottlesEverythingStopsTheRun) {
  const std::string busy = R"({"errcode":-1,"errmsg":"system error"})";
  sender.Script({}, support::Refused(busy));
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(10))}));
  Width width(1, {}, 1ms);
  Control ctl;
  ctl.width = &width;

  ASSERT_TRUE(RunWith(Classified(1), ctl).ok());

  EXPECT_EQ(sender.Payloads().size(), static_cast<size_t>(kThrottledOut * kThrottledTries));
  EXPECT_THAT(MarksOf(store), ElementsAre("r0:pending", "r1:pending", "r2:pending"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(store.StateOf({1, base::Time(), i}), ledger::kPending);
  EXPECT_EQ(Count(trace.ErrText(),
                  "SendInstantMsg: the platform throttled 3 recipients in a row at every try: the "
                  "run stops sending, and its recipients not sent yet stay pending for a later "
                  "run\n"),
            1u);
}

// A recipient refused for good (here 43004: it does not follow the account) is rejected and
// never sent to again for the notice, in later cycles neither; the others are sent as usual.
TEST_F(RunTest, ARecipientRefusedForGoodIsNeverSentAgainForTheNotice) {
  const std::string unfollowed = R"({"errcode":43004,"errmsg":"require subscribe"})";
  for (int64_t concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    base::metrics::Registry metrics;
    Control ctl;
    ctl.sends.rejected = &metrics.AddCounter("rejected", "");
    ctl.sends.deliveriesRejected = &metrics.AddCounter("deliveries_rejected", "");
    // The refusal goes to r2 whatever the order: the first send of a notice goes alone, and r2
    // is the third.
    sender.Script({support::Accepted(), support::Accepted(), support::Refused(unfollowed)},
                  support::Accepted());
    model::Message m = Notice(1, RemindType::kInstant, Targets(5));
    store.SetDue(Selected({m}));
    ASSERT_TRUE(
        RunWithoutLease(kInstantJob, {store, sender, trace, Classified(concurrency)}, now, ctl)
            .ok());
    if (concurrency == 1) {
      EXPECT_THAT(MarksOf(store),
                  ElementsAre("r0:sent", "r1:sent", "r2:rejected", "r3:sent", "r4:sent"));
    }
    std::string refused;
    for (const ledger::Mark& mk : store.Marks()) {
      if (mk.State == ledger::kRejected) refused = mk.OpenID;
    }
    ASSERT_FALSE(refused.empty());
    auto rejections = store.Rejections();
    ASSERT_EQ(rejections.size(), 1u);
    EXPECT_EQ(rejections[0].OpenID, refused);
    EXPECT_EQ(rejections[0].Errcode, 43004);
    EXPECT_EQ(rejections[0].Errmsg, "require subscribe");
    EXPECT_EQ(ctl.sends.rejected->Value(), 1u);

    // Due again two hours later: a new cycle, without the rejected recipient.
    const size_t before = sender.Payloads().size();
    m.UpdateAt = TimeOf(now - std::chrono::hours(2));
    store.SetDue(Selected({m}));
    ASSERT_TRUE(
        RunWithoutLease(kInstantJob, {store, sender, trace, Classified(concurrency)}, now, ctl)
            .ok());
    auto sent = sender.Recipients();
    std::multiset<std::string> again(sent.begin() + before, sent.end());
    EXPECT_EQ(again.size(), 4u);
    EXPECT_EQ(again.count(refused), 0u);
    const int64_t position = refused[1] - '0';
    EXPECT_EQ(store.StateOf({1, m.UpdateAt, position}), ledger::kRejected);
    EXPECT_EQ(ctl.sends.rejected->Value(), 1u);            // one refused call in all
    EXPECT_EQ(ctl.sends.deliveriesRejected->Value(), 2u);  // and a row rejected each cycle
    EXPECT_EQ(store.Rejections().size(), 1u);
  }
}

// A notice the platform refuses itself (here its template id) costs one call, whatever the
// concurrency: its first send goes alone, the others are rejected without a call, with one
// line; the run goes on with the next notice.
TEST_F(RunTest, ANoticeThePlatformRefusesCostsOneCall) {
  const std::string badTemplate = R"({"errcode":40037,"errmsg":"invalid template_id"})";
  for (int64_t concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    sender.Script({support::Refused(badTemplate)}, support::Accepted(2ms));
    store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(50)),
                           Notice(2, RemindType::kInstant, Targets(3, "x"))}));

    ASSERT_TRUE(
        RunWithoutLease(kInstantJob, {store, sender, trace, Classified(concurrency)}, now).ok());

    auto sent = sender.Recipients();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], "r0");
    EXPECT_EQ(std::set<std::string>(sent.begin() + 1, sent.end()),
              (std::set<std::string>{"x0", "x1", "x2"}));
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(store.StateOf({1, base::Time(), i}), ledger::kRejected) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store.StateOf({2, base::Time(), i}), ledger::kSent);
    EXPECT_EQ(Count(trace.ErrText(),
                    "SendInstantMsg: notice 1: the platform refuses the notice itself (errcode "
                    "40037, invalid template_id): it is not sent to its other recipients in this "
                    "cycle (rejected); the run goes on with the other notices\n"),
              1u);
    EXPECT_TRUE(store.Rejections().empty());  // its recipients were not at fault
    // Handled for its cycle: stamped, so that it is not due again before its next cycle.
    auto stamps = StampsOf(store, began);
    EXPECT_NE(std::find(stamps.begin(), stamps.end(), "1:update_at=now"), stamps.end());
  }
}

// Only a notice's second send waits for its first answer, and only until an answer proves the
// notice's template: notices of one recipient, and those of a proven template, go at the full
// width.
TEST_F(RunTest, OnlyAnUnprovenNoticeWaitsForItsFirstAnswer) {
  struct Case {
    const char* name;
    int notices, recipients;
  };
  for (const Case& c : {Case{"one recipient each", 20, 1}, Case{"three each", 10, 3}}) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    ScriptedSender sender;
    RecordedTrace trace;
    // The first answer proves the template; the others wait until the test lets them go.
    sender.Script({support::Accepted()}, {.held = true});
    std::vector<model::Message> due;
    for (int i = 1; i <= c.notices; ++i) {
      due.push_back(
          Notice(i, RemindType::kInstant, Targets(c.recipients, "n" + std::to_string(i))));
    }
    store.SetDue(Selected(due));
    std::thread run([&] {
      EXPECT_TRUE(RunWithoutLease(kInstantJob, {store, sender, trace, Classified(8)}, now).ok());
    });
    EXPECT_TRUE(sender.AwaitInFlight(8));
    sender.Release();
    run.join();
    EXPECT_EQ(sender.Payloads().size(), static_cast<size_t>(c.notices * c.recipients));
    EXPECT_EQ(sender.MaxInFlight(), 8u);
  }
}

// Each send carries its repeat guard, in its text and its data2 line; a refusal that says the
// id was used already is the platform dropping a repeat of a send it accepted: sent.
TEST_F(RunTest, EachSendCarriesItsRepeatGuard) {
  config::PushConfig c;
  c.ClientMsgID = true;
  sender.Script({support::Accepted(),
                 support::Refused(R"({"errcode":40000,"errmsg":"client_msg_id repeated"})")});
  store.SetDue(Selected({Notice(7, RemindType::kInstant, Targets(2))}));

  ASSERT_TRUE(RunWith(c).ok());

  EXPECT_THAT(sender.Payloads(),
              ElementsAre(R"({"client_msg_id":"n7-cz-p0","template_id":"TPL-1","touser":"r0"})",
                          R"({"client_msg_id":"n7-cz-p1","template_id":"TPL-1","touser":"r1"})"));
  EXPECT_THAT(trace.ErrText(),
              HasSubstr("data2++++++++++map[client_msg_id:n7-cz-p0 template_id:TPL-1 touser:r0]\n"
                        "jsonstr++++++++\n{\"client_msg_id\":\"n7-cz-p0\","));
  EXPECT_THAT(MarksOf(store), ElementsAre("r0:sent", "r1:sent"));
  EXPECT_EQ(Stamps().size(), 2u);
}

// [push] max_rate: at most that many sends a second, whatever the concurrency.
TEST_F(RunTest, TheRateCeilingPacesTheSends) {
  config::PushConfig c;
  c.Concurrency = 8;
  c.MaxRate = 40;
  store.SetDue(Selected({Notice(1, RemindType::kInstant, Targets(21))}));
  const auto began = std::chrono::steady_clock::now();

  ASSERT_TRUE(RunWith(c).ok());

  EXPECT_EQ(sender.Payloads().size(), 21u);
  // The first at once, then one each 25 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms - 10ms);
}

}  // namespace
}  // namespace notice::push
