// The push jobs' runs against the test database and the platform stand-in: what they send,
// what they record and every line they write.
#include "notice/service/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "base/output.h"
#include "notice/service/service.h"
#include "support/capture.h"
#include "support/clock.h"
#include "support/fakes.h"
#include "support/service.h"
#include "support/testdb.h"
#include "wx/account.h"

namespace notice::service {
namespace {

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

// What a run wrote: its own standard output lines (the account client and the database layer write
// there too), and standard error with the date and time taken off each stamped line.
struct RunOutput {
  std::vector<std::string> out;
  std::string err;
};

template <class F>
RunOutput Captured(F&& run) {
  testsupport::Capture out(1), err(2);
  run();
  out.Stop();
  err.Stop();
  RunOutput r;
  std::istringstream outLines(out.Text());
  for (std::string line; std::getline(outLines, line);) {
    if (line.starts_with("send ") || line.starts_with("message++++++++")) r.out.push_back(line);
  }
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::istringstream errLines(err.Text());
  bool continuation = false;  // the JSON text after a jsonstr line has no stamp of its own
  for (std::string line; std::getline(errLines, line);) {
    if (!continuation) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << "unstamped line: " << line;
      line = std::regex_replace(line, stamp, "");
    }
    continuation = line == "jsonstr++++++++";
    r.err += line + "\n";
  }
  // The platform numbers its messages.
  r.err = std::regex_replace(r.err, std::regex(R"(msgid\\":\d+)"), R"(msgid\":N)");
  return r;
}

const std::string kAccepted = R"(wxresp========="{\"errcode\":0,\"errmsg\":\"ok\",\"msgid\":N}")";
const std::string kRejected =
    R"(wxresp========="{\"errcode\":40003,\"errmsg\":\"invalid openid\"}")";

class JobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The token cache file goes to a directory of this test's own.
    tmp = (std::filesystem::temp_directory_path() / "job-test.XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmp.data()));
    setenv("TMPDIR", tmp.c_str(), 1);
    fake = new support::FakePlatform({.appID = "wx0123456789abcdef", .secret = "secret"});
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
    std::filesystem::remove_all(tmp);
  }

  void SetUp() override {
    testdb::Reset();
    parts = std::make_unique<testsupport::ServiceParts>(
        wx::Settings{"wx0123456789abcdef", "secret", "token",
                     "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG", fake->URL()});
    service = parts->Open(testdb::DSN());
    fake->Script(support::kTemplateSendPath, {});
    sentBefore = fake->Requests(support::kTemplateSendPath).size();
  }

  // One run of a job at the time now, which must not fail.
  auto Run(base::Status (*job)(Service&, RunTime, const RunControl&),
           RunTime now = RunTime::clock::now()) {
    return [this, job, now] { EXPECT_TRUE(job(*service, now, {}).ok()); };
  }
  // The part of a run after the selection, over rows.
  auto Push(PushJob job, std::vector<model::Message> rows) {
    return [this, job, rows] { EXPECT_TRUE(PushMessages(*service, job, {rows, {}}).ok()); };
  }

  // The template sends since the test began, as their bodies.
  std::vector<std::string> Sent() const {
    auto all = fake->Requests(support::kTemplateSendPath);
    std::vector<std::string> out;
    for (size_t i = sentBefore; i < all.size(); ++i) out.push_back(all[i].body);
    return out;
  }

  // Adds a notice type; returns its id.
  int64_t AddType(int64_t remindType, const std::string& pushDate = "", int64_t interval = 0,
                  int64_t pushLimit = 0) {
    MessageTypeReq req;
    req.RemindTypeID = remindType;
    req.TemplateID = "TPL-1";
    req.PushDate = pushDate;
    req.IntervalTime = interval;
    req.PushLimit = pushLimit;
    testsupport::Capture quiet;
    auto r = service->InsertMessageType(req);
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
    testsupport::Capture quiet;
    auto r = service->InsertMessage(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  // A message row written directly, for texts the service itself never stores.
  static void AddRow(int64_t type, int64_t remindType, const std::string& content,
                     const std::string& target, int64_t pushCount = 0, int64_t pushLimit = 0,
                     int64_t status = 1) {
    testdb::Exec(
        "INSERT INTO message (msg_type_id, remind_type_id, msg_content, target, "
        "create_at, update_at, status, push_count, push_limit) VALUES (" +
        std::to_string(type) + ", " + std::to_string(remindType) + ", " + Quote(content) + ", " +
        Quote(target) + ", NOW(), '0000-00-00', " + std::to_string(status) + ", " +
        std::to_string(pushCount) + ", " + std::to_string(pushLimit) + ")");
  }
  static std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  }
  // The message rows as the selection reads them, in id order.
  std::vector<model::Message> Rows() {
    std::vector<model::Message> rows;
    auto o = service->DB->Find(rows, "SELECT * FROM message ORDER BY id");
    EXPECT_TRUE(o.Err.ok()) << o.Err.message();
    return rows;
  }
  static std::string Column(int64_t id, const std::string& column) {
    return testdb::Scalar("SELECT " + column + " FROM message WHERE id = " + std::to_string(id));
  }
  // Whether update_at was stamped within the last minute.
  static bool Stamped(int64_t id) {
    return testdb::Scalar(
               "SELECT update_at <> '0000-00-00' AND TIMESTAMPDIFF(SECOND, update_at, "
               "UTC_TIMESTAMP()) BETWEEN 0 AND 60 FROM message WHERE id = " +
               std::to_string(id)) == "1";
  }
  static bool NeverSent(int64_t id) { return Column(id, "update_at") == "0000-00-00 00:00:00"; }

  static support::FakePlatform* fake;
  static std::string tmp;  // the token cache's folder
  std::unique_ptr<testsupport::ServiceParts> parts;
  std::unique_ptr<Service> service;
  size_t sentBefore = 0;
};

support::FakePlatform* JobTest::fake = nullptr;
std::string JobTest::tmp;

TEST_F(JobTest, InstantRunSendsToEachRecipientAndStampsTheNotice) {
  AddNotice(AddType(1), std::vector<std::string>{"openid-1", "openid-2"});

  RunOutput r = Captured(Run(SendInstantMsg));

  std::string second = kFirstSend;
  second.replace(second.find("openid-1"), 8, "openid-2");
  EXPECT_THAT(Sent(), ElementsAre(kFirstSend, second));
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.out[0], "send instant msg");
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
  r = Captured(Run(SendInstantMsg));
  EXPECT_THAT(r.out, ElementsAre("send instant msg"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(JobTest, InstantRunOverNoticesThatCannotAllBeSent) {
  int64_t type = AddType(1);
  AddNotice(type, std::vector<std::string>{"openid-r"});  // 1: rejected once
  AddNotice(type, std::nullopt);                          // 2: target null
  AddNotice(type, std::vector<std::string>{});            // 3: target []
  int64_t gone = AddType(1);
  AddNotice(gone, std::vector<std::string>{"openid-gone"});  // 4: its type goes away
  testdb::Exec("DELETE FROM message_type WHERE id = " + std::to_string(gone));
  AddRow(type, 1, "[1]", R"(["openid-m", 7, null])");   // 5: no payload, odd elements
  AddRow(type, 1, "not json", "not json either");       // 6: nothing readable
  AddRow(type, 1, "{}", R"(["openid-off"])", 0, 0, 0);  // 7: status 0

  fake->Script(support::kTemplateSendPath,
               {{.body = R"({"errcode":40003,"errmsg":"invalid openid"})"}});
  RunOutput r = Captured(Run(SendInstantMsg));

  // In the database's order, which for these rows is the order of their ids.
  EXPECT_THAT(Sent(), ElementsAre(R"({"data":{"first":{"color":"red","value":"Order shipped"},)"
                                  R"("keyword1":{"color":"","value":"A\u003cB \u0026 C"}},)"
                                  R"("miniprogram":{"appid":"","pagepath":""},)"
                                  R"("template_id":"TPL-1","touser":"openid-r"})",
                                  R"({"touser":"openid-m"})"));
  EXPECT_EQ(r.out.size(), 1u + 5u);  // the first line and messages 1, 2, 3, 5 and 6
  EXPECT_THAT(r.err, ::testing::HasSubstr(kRejected + "\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("\n[]string(nil)\n[]string{}\n"));
  // The payload holds the recipient alone, which the platform refuses for want of a template.
  EXPECT_THAT(r.err,
              ::testing::HasSubstr(
                  "[]string{\"openid-m\"}\ndata2++++++++++map[touser:openid-m]\n"
                  "jsonstr++++++++\n{\"touser\":\"openid-m\"}\n"
                  R"(wxresp========="{\"errcode\":40037,\"errmsg\":\"invalid template_id\"}")"));
  for (int64_t id : {1, 2, 3, 4, 5, 6, 7}) EXPECT_TRUE(NeverSent(id)) << id;

  // The refused notices are tried again by the next run; the first is accepted this time.
  r = Captured(Run(SendInstantMsg));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(sent[2], ::testing::EndsWith(R"("touser":"openid-r"})"));
  EXPECT_EQ(sent[3], R"({"touser":"openid-m"})");
  EXPECT_TRUE(Stamped(1));
  EXPECT_TRUE(NeverSent(5));
}

TEST_F(JobTest, DelayRunCountsPushesAndSetsStatusAtTheLimit) {
  int64_t type = AddType(2);
  AddRow(type, 2, R"({"template_id":"TPL-2"})", R"(["a"])", 4, 5, 0);
  AddRow(type, 2, R"({"template_id":"TPL-2"})", R"(["b","c","d"])", 4, 0, 0);

  RunOutput r = Captured(Push(PushJob::kDelay, Rows()));

  EXPECT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Column(1, "push_count"), "5");
  EXPECT_EQ(Column(1, "status"), "1");
  EXPECT_TRUE(Stamped(1));
  EXPECT_EQ(Column(2, "push_count"), "5");  // every accepted send writes the count read plus one
  EXPECT_EQ(Column(2, "status"), "0");
  EXPECT_TRUE(Stamped(2));
  EXPECT_EQ(r.out.size(), 2u);
  // No payload traces: the recipients and one answer per send.
  EXPECT_EQ(r.err, "[]string{\"a\"}\n" + kAccepted + "\n[]string{\"b\", \"c\", \"d\"}\n" +
                       kAccepted + "\n" + kAccepted + "\n" + kAccepted + "\n");

  // Inactive notices are not selected: the run writes its first line only.
  r = Captured(Run(SendDelayMsg));
  EXPECT_THAT(r.out, ElementsAre("send delay msg"));
  EXPECT_EQ(r.err, "");
}

TEST_F(JobTest, PeriodRunRepeatsARejectedAnswerAndRecordsNothing) {
  int64_t type = AddType(3);
  AddRow(type, 3, R"({"template_id":"TPL-3"})", R"(["p","q"])");
  fake->Script(support::kTemplateSendPath,
               {{.body = R"({"errcode":40003,"errmsg":"invalid openid"})"}});

  RunOutput r = Captured(Push(PushJob::kPeriod, Rows()));

  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(r.err,
            "[]string{\"p\", \"q\"}\n"
            "data2++++++++++map[template_id:TPL-3 touser:p]\n"
            "jsonstr++++++++\n{\"template_id\":\"TPL-3\",\"touser\":\"p\"}\n" +
                kRejected + "\n" + kRejected + "\n" +
                "data2++++++++++map[template_id:TPL-3 touser:q]\n"
                "jsonstr++++++++\n{\"template_id\":\"TPL-3\",\"touser\":\"q\"}\n" +
                kAccepted + "\n");
  EXPECT_TRUE(NeverSent(1));
  EXPECT_EQ(Column(1, "push_count"), "0");
}

// The recipients that the sends since the test began (or since from) went to, in order.
std::vector<std::string> Recipients(const std::vector<std::string>& sent, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < sent.size(); ++i) {
    out.push_back(nlohmann::json::parse(sent[i]).value("touser", "?"));
  }
  return out;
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

TEST_F(JobTest, DelayNoticesDayByDay) {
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

  RunOutput r = Captured(Run(SendDelayMsg, today));
  EXPECT_THAT(Recipients(Sent()), ElementsAre("a", "b", "o"));
  ASSERT_EQ(r.out.size(), 3u);
  EXPECT_EQ(r.out[0], "send delay msg");
  EXPECT_THAT(r.out[1], MatchesRegex(R"(message\+{8}model\.Message\{ID:1, .*, PushCount:0, )"
                                     R"(PushLimit:3\})"));
  EXPECT_THAT(r.out[2], MatchesRegex(R"(message\+{8}model\.Message\{ID:3, .*, PushCount:0, )"
                                     R"(PushLimit:1\})"));
  // No payload traces: the recipients and one answer per send.
  EXPECT_EQ(r.err, badLine + "[]string{\"a\", \"b\"}\n" + kAccepted + "\n" + kAccepted +
                       "\n[]string{\"o\"}\n" + kAccepted + "\n");
  EXPECT_EQ(Column(1, "push_count"), "1");
  EXPECT_EQ(Column(3, "push_count"), "1");
  EXPECT_TRUE(Stamped(1));
  EXPECT_TRUE(Stamped(3));
  for (int64_t id : {2, 4, 5}) EXPECT_TRUE(NeverSent(id)) << id;

  // A second run the same day sends nothing more.
  r = Captured(Run(SendDelayMsg, today));
  EXPECT_THAT(r.out, ElementsAre("send delay msg"));
  EXPECT_EQ(r.err, badLine);
  EXPECT_EQ(Sent().size(), 3u);

  // The next days: the notice of three twice more, the one starting tomorrow once.
  size_t before = Sent().size();
  Captured(Run(SendDelayMsg, day(1)));
  EXPECT_THAT(Recipients(Sent(), before), ElementsAre("a", "b", "t"));
  before = Sent().size();
  Captured(Run(SendDelayMsg, day(2)));
  EXPECT_THAT(Recipients(Sent(), before), ElementsAre("a", "b"));
  EXPECT_EQ(Column(1, "push_count"), "3");
  EXPECT_EQ(Column(2, "push_count"), "1");
  EXPECT_EQ(Column(3, "push_count"), "1");
  for (int n : {3, 4, 30}) {
    before = Sent().size();
    r = Captured(Run(SendDelayMsg, day(n)));
    EXPECT_THAT(r.out, ElementsAre("send delay msg")) << n;
    EXPECT_EQ(Sent().size(), before) << n;
  }
}

TEST_F(JobTest, DelayRunWhoseSendsAreAllRefusedStampsNothing) {
  AddNotice(AddType(2), std::vector<std::string>{"r1", "r2"});
  fake->Script(support::kTemplateSendPath,
               {{.body = R"({"errcode":40003,"errmsg":"invalid openid"})"},
                {.body = R"({"errcode":40003,"errmsg":"invalid openid"})"}});

  RunOutput r = Captured(Run(SendDelayMsg));
  EXPECT_EQ(r.err, "[]string{\"r1\", \"r2\"}\n" + kRejected + "\n" + kRejected + "\n");
  EXPECT_TRUE(NeverSent(1));
  EXPECT_EQ(Column(1, "push_count"), "0");

  // Due again at the next run, the same day.
  r = Captured(Run(SendDelayMsg));
  EXPECT_THAT(Recipients(Sent()), ElementsAre("r1", "r2", "r1", "r2"));
  EXPECT_EQ(Column(1, "push_count"), "1");
  EXPECT_TRUE(Stamped(1));
}

TEST_F(JobTest, PeriodNoticesDayByDay) {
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
    size_t before = Sent().size();
    RunOutput r = Captured(Run(SendPeriodMsg, day(n)));
    EXPECT_THAT(Recipients(Sent(), before), ::testing::ElementsAreArray(want)) << n;
    EXPECT_EQ(r.out.size(), 1 + want.size()) << n;
  }
  for (int64_t id : {1, 2, 3, 4}) {
    EXPECT_TRUE(NeverSent(id)) << id;
    EXPECT_EQ(Column(id, "push_count"), "0") << id;
  }
}

// The scheduler's 09:30 activation runs the delay and period jobs at its clock's time.
TEST_F(JobTest, JobsRunAtTheTimeOfTheSchedulersClock) {
  // Five days from now, a date that the wall clock would not give.
  const RunTime later = AwayFromMidnight() + std::chrono::days{5};
  AddNotice(AddType(2, DateOf(later)), std::vector<std::string>{"d"});
  AddNotice(AddType(3, DateOf(later)), std::vector<std::string>{"p"});
  time_t t = std::chrono::system_clock::to_time_t(later);
  struct tm tm {};
  localtime_r(&t, &tm);
  auto at = [&](int h, int m, int s) {
    return testsupport::LocalTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, h, m, s);
  };

  testsupport::ManualClock clock(at(9, 29, 59));
  RunOutput r = Captured([&] {
    base::cron::Scheduler scheduler(clock);
    ASSERT_TRUE(JobInit(scheduler, *service).ok());
    clock.Pass(at(9, 30, 0), at(9, 30, 30));  // then the instant job's
    scheduler.Stop();                         // waits for the runs
  });

  EXPECT_THAT(Recipients(Sent()), ::testing::UnorderedElementsAre("d", "p"));
  EXPECT_THAT(r.out, ::testing::IsSupersetOf({"send delay msg", "send period msg"}));
  EXPECT_TRUE(Stamped(1));
  EXPECT_EQ(Column(1, "push_count"), "1");
}

// A stop asked for during a run lets the send in flight finish and be recorded, and starts no
// other; the sends are counted by the platform's answer.
TEST_F(JobTest, StopEndsTheRunBetweenTwoSendsAndTheSendsAreCounted) {
  int64_t type = AddType(1);
  for (const char* to : {"openid-refused", "openid-in-flight", "openid-not-sent"}) {
    AddNotice(type, std::vector<std::string>{to});
  }
  fake->Script(support::kTemplateSendPath,
               {{.body = R"({"errcode":40003,"errmsg":"invalid openid"})"}},
               support::FakeAnswer{.delayMs = 300, .builtin = true});
  base::metrics::Registry metrics;
  RunControl ctl;
  ctl.sentOK = &metrics.AddCounter("sends", "", {{"result", "ok"}});
  ctl.sentFailed = &metrics.AddCounter("sends", "", {{"result", "failed"}});
  std::stop_source stop;
  ctl.stop = stop.get_token();

  RunOutput r = Captured([&] {
    std::thread run(
        [&] { EXPECT_TRUE(SendInstantMsg(*service, std::chrono::system_clock::now(), ctl).ok()); });
    // The second send is on its way to the platform, which answers after 300 ms.
    for (int i = 0; i < 100 && Sent().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop.request_stop();
    run.join();
  });

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1], ::testing::EndsWith(R"("touser":"openid-in-flight"})"));
  EXPECT_TRUE(NeverSent(1));
  EXPECT_TRUE(Stamped(2));  // the send in flight was recorded
  EXPECT_TRUE(NeverSent(3));
  EXPECT_EQ(ctl.sentOK->Value(), 1u);
  EXPECT_EQ(ctl.sentFailed->Value(), 1u);
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         kAccepted + "\n[]string{\"openid-not-sent\"}\n" +
                         "push: stop requested: the run ends before its next send; the rest "
                         "waits for the next run\n"));
}

TEST_F(JobTest, SelectionErrorWithRowsEndsTheRunBeforeAnySend) {
  int64_t type = AddType(1);
  AddRow(type, 1, "{}", R"(["x"])");
  AddRow(type, 1, "{}", R"(["y"])");
  Selection selected{Rows(), base::InternalError("bad row")};

  RunOutput r = Captured([&] {
    base::Status s = PushMessages(*service, PushJob::kInstant, selected);
    EXPECT_EQ(s.message(), "bad row");
  });

  EXPECT_EQ(r.out.size(), 1u);
  EXPECT_THAT(r.out[0], ::testing::StartsWith("message++++++++model.Message{ID:1,"));
  EXPECT_EQ(r.err, "[]string{\"x\"}\n");
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(NeverSent(1));
}

}  // namespace
}  // namespace notice::service
