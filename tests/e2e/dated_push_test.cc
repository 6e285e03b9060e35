// The delay and period jobs end to end: the real binary, the real database and the platform
// stand-in. Their runs come at 09:30:00 local time; rather than wait for it, each stage starts
// the service in a zone (a POSIX TZ rule with an offset in seconds) whose 09:30:00 is a few
// seconds away. The zone is chosen so that the local date is the UTC date. Days pass by moving
// the stored dates (create_at, update_at, push_date) back one day between stages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/testdb.h"
#include "support/text.h"

namespace {

using support::Count;

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

std::string DateText(sys_days d) {
  year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()));
  return buf;
}

// A POSIX TZ rule in which local time is 09:30:00 at the instant at, on at's UTC date.
std::string ZoneWith0930At(sys_seconds at) {
  // Local time is UTC minus the rule's offset.
  seconds offset = (at - floor<days>(at)) - (9h + 30min);
  char sign = offset < 0s ? '-' : '+';
  int64_t s = offset < 0s ? -offset.count() : offset.count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "XXX%c%02lld:%02lld:%02lld", sign, (long long)(s / 3600),
                (long long)(s / 60 % 60), (long long)(s % 60));
  return buf;
}

// The server's general log, into the table mysql.general_log while this lives: it shows the
// UPDATE statements of the service with their values.
class GeneralLog {
 public:
  GeneralLog() {
    support::Exec(
        "SET GLOBAL general_log = 0; SET GLOBAL log_output = 'TABLE'; "
        "TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log = 1");
  }
  ~GeneralLog() {
    try {
      support::Exec("SET GLOBAL general_log = 0; TRUNCATE TABLE mysql.general_log");
    } catch (const std::exception&) {
      // The server is gone; it starts afresh for the next tests.
    }
  }
  // The updates of message rows executed so far, in order, with the times as T.
  std::vector<std::string> Updates() const {
    std::vector<std::string> out;
    for (const auto& row :
         support::Query("SELECT argument FROM mysql.general_log WHERE command_type = 'Execute' AND "
                        "argument LIKE 'UPDATE `message`%' ORDER BY event_time")) {
      out.push_back(
          std::regex_replace(row[0].value_or(""), std::regex("(TIMESTAMP)?'[-0-9: .]+'"), "T"));
    }
    return out;
  }
};

// What one stage saw.
struct Stage {
  std::vector<std::string> out;   // the delay and period runs' own lines of standard output
  std::string err;                // standard error, stamps and the stop's lines taken off
  std::vector<std::string> sent;  // the recipients of the stage's sends, in order
};

class DatedPushJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stages must share one date: not in the last five minutes of a UTC day.
    auto now = system_clock::now();
    if (ceil<days>(now) - now < 5min) std::this_thread::sleep_until(ceil<days>(now) + 1s);
    today = floor<days>(system_clock::now());
    support::ResetTables();
  }

  // Starts the service with 09:30:00 local some seconds ahead, runs setup on it before then,
  // and waits for the delay and period runs of 09:30 and for wantSends sends.
  Stage RunAt0930(size_t wantSends, const std::function<void(uint16_t port)>& setup = {}) {
    auto activation = ceil<seconds>(system_clock::now()) + 8s;
    EXPECT_EQ(floor<days>(activation), today) << "the stages no longer share a date";
    support::ApiserverOptions o;
    o.apiURL = fake.URL();
    o.env = {"TZ=" + ZoneWith0930At(activation)};
    size_t before = fake.Requests(support::kTemplateSendPath).size();
    Stage stage;
    {
      support::Apiserver api(o);
      if (setup) setup(api.Port());
      EXPECT_LT(system_clock::now(), activation) << "start-up and setup took too long";
      support::Background& p = api.Process();
      EXPECT_TRUE(p.WaitStdout("send delay msg\n", 40s)) << p.Stdout();
      EXPECT_TRUE(p.WaitStdout("send period msg\n", 5s)) << p.Stdout();
      auto deadline = system_clock::now() + 30s;
      while (fake.Requests(support::kTemplateSendPath).size() < before + wantSends &&
             system_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
      }
      // Long enough for the last stamp, and for a send too many to show.
      std::this_thread::sleep_for(1s);
      support::ProcessResult r = p.Stop();
      std::istringstream out(r.out);
      for (std::string line; std::getline(out, line);) {
        if (line.starts_with("send delay") || line.starts_with("send period") ||
            line.starts_with("message++++++++")) {
          stage.out.push_back(line);
        }
      }
      static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
      std::istringstream err(r.err);
      for (std::string line; std::getline(err, line);) {
        line = std::regex_replace(line, stamp, "");
        if (line.starts_with("apiserver: ")) continue;  // the stop's own lines
        stage.err += line + "\n";
      }
      stage.err = std::regex_replace(stage.err, std::regex(R"(msgid\\":\d+)"), R"(msgid\":N)");
    }
    auto all = fake.Requests(support::kTemplateSendPath);
    for (size_t i = before; i < all.size(); ++i) {
      stage.sent.push_back(nlohmann::json::parse(all[i].body).value("touser", "?"));
    }
    return stage;
  }

  // One day passes: every stored date moves one day back.
  static void NextDay() {
    support::Exec(
        "UPDATE message SET create_at = create_at - INTERVAL 1 DAY, update_at = "
        "IF(update_at = '0000-00-00 00:00:00', update_at, update_at - INTERVAL 1 DAY); "
        "UPDATE message_type SET push_date = DATE_FORMAT(push_date - INTERVAL 1 DAY, '%Y-%m-%d') "
        "WHERE push_date REGEXP '^[0-9]{4}-[0-9]{2}-[0-9]{2}$'");
  }

  static void Post(uint16_t port, const std::string& path, const std::string& body) {
    auto a = support::Roundtrip(port, "POST", path, {"Content-Type: application/json"}, body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_THAT(a.body, ::testing::StartsWith(R"({"success":true,"code":200,)")) << a.body;
  }
  static void AddType(uint16_t port, int remindType, const std::string& pushDate, int interval,
                      int limit, const std::string& templateID) {
    Post(port, "/notice/msgtype",
         R"({"type_name":"t","sys_name":"e2e","remind_type_id":)" + std::to_string(remindType) +
             R"(,"push_date":")" + pushDate + R"(","push_time":"08:00","interval_time":)" +
             std::to_string(interval) + R"(,"push_limit":)" + std::to_string(limit) +
             R"(,"template_id":")" + templateID + R"("})");
  }
  static void AddNotice(uint16_t port, int type, const std::string& targets) {
    Post(port, "/notice/message",
         R"({"msg_type_id":)" + std::to_string(type) + R"(,"target":[)" + targets +
             R"(],"keys":["first"],"content":[{"value":"Hi","color":"red"}]})");
  }
  static std::string Column(int id, const std::string& column) {
    return support::Scalar("SELECT " + column + " FROM message WHERE id = " + std::to_string(id));
  }
  std::string Day(int n) const { return DateText(today + days{n}); }
  support::FakePlatform fake;
  sys_days today;
};

const std::string kAccepted = R"(wxresp========="{\"errcode\":0,\"errmsg\":\"ok\",\"msgid\":N}")";
const std::string kRejected =
    R"(wxresp========="{\"errcode\":40003,\"errmsg\":\"invalid openid\"}")";
const std::string kBadType =
    "notice type 4: push_date \"next week\" is not a date written YYYY-MM-DD, so its notices are "
    "not sent\n";

TEST_F(DatedPushJobs, DelayAndPeriodNoticesDayByDay) {
  GeneralLog log;

  // Day 0: delay notices only, and a type whose push_date is no date.
  Stage s = RunAt0930(3, [&](uint16_t port) {
    AddType(port, 2, Day(1), 0, 0, "TPL-D");  // 1: from tomorrow, once
    AddType(port, 2, Day(0), 0, 3, "TPL-D");  // 2: from today, three times
    AddType(port, 2, "", 0, 0, "TPL-D");      // 3: once
    AddType(port, 2, "next week", 0, 0, "TPL-D");
    AddNotice(port, 1, R"("a1")");
    AddNotice(port, 2, R"("b1","b2")");
    AddNotice(port, 3, R"("c1")");
    AddNotice(port, 4, R"("x1")");
    AddNotice(port, 4, R"("x2")");
  });
  EXPECT_THAT(s.sent, ElementsAre("b1", "b2", "c1"));
  std::vector<std::string> delay;
  for (const auto& line : s.out) {
    if (line != "send period msg") delay.push_back(line);
  }
  EXPECT_THAT(delay,
              ElementsAre("send delay msg",
                          MatchesRegex(R"(message\+{8}model\.Message\{ID:2, MsgTypeID:2, )"
                                       R"(RemindTypeID:2, .*Target:"\[\\"b1\\",\\"b2\\"\]", .*)"
                                       R"(status:0, PushCount:0, PushLimit:3\})"),
                          MatchesRegex(R"(message\+{8}model\.Message\{ID:3, .*)"
                                       R"(status:0, PushCount:0, PushLimit:1\})")));
  // The delay job traces no payloads: the recipients and one answer per send.
  EXPECT_EQ(s.err, kBadType + "[]string{\"b1\", \"b2\"}\n" + kAccepted + "\n" + kAccepted +
                       "\n[]string{\"c1\"}\n" + kAccepted + "\n");
  // Every accepted send writes the count read plus one; status at the limit.
  EXPECT_THAT(log.Updates(),
              ElementsAre("UPDATE `message` SET `push_count`=1,`update_at`=T WHERE `id` = 2",
                          "UPDATE `message` SET `push_count`=1,`update_at`=T WHERE `id` = 2",
                          "UPDATE `message` SET `push_count`=1,`status`=1,`update_at`=T "
                          "WHERE `id` = 3"));
  EXPECT_EQ(Column(2, "push_count"), "1");
  EXPECT_EQ(Column(2, "DATE(update_at)"), Day(0));
  for (int id : {1, 4, 5}) EXPECT_EQ(Column(id, "update_at"), "0000-00-00 00:00:00") << id;

  // Day 0 again, with period notices: the delay run sends nothing more.
  s = RunAt0930(4, [&](uint16_t port) {
    AddType(port, 3, Day(-14), 7, 0, "TPL-P");  // 5: weekly from 14 days ago
    AddType(port, 3, Day(-15), 7, 0, "TPL-P");  // 6: weekly from 15 days ago
    AddType(port, 3, "", 0, 0, "TPL-P");        // 7: daily from the notice's day
    AddType(port, 3, "", 7, 0, "TPL-P");        // 8: weekly from the notice's day
    AddNotice(port, 5, R"("d1")");              // 6
    AddNotice(port, 6, R"("e1")");              // 7
    AddNotice(port, 7, R"("","f1")");           // 8: the first recipient is refused
    AddNotice(port, 8, R"("g1")");              // 9: posted 7 days ago
    AddNotice(port, 8, R"("g2")");              // 10: posted 6 days ago
    support::Exec(
        "UPDATE message SET create_at = create_at - INTERVAL 7 DAY WHERE id = 9; "
        "UPDATE message SET create_at = create_at - INTERVAL 6 DAY WHERE id = 10");
  });
  EXPECT_THAT(s.sent, ElementsAre("d1", "", "f1", "g1"));
  // One line for the type whose push_date is no date, anywhere among the period job's lines.
  EXPECT_EQ(Count(s.err, kBadType), 1u);
  std::string period = s.err;
  if (size_t at = period.find(kBadType); at != std::string::npos) period.erase(at, kBadType.size());
  auto send = [](const std::string& to) {
    return "data2++++++++++map[data:map[first:map[color:red value:Hi]] miniprogram:map[appid: "
           "pagepath:] template_id:TPL-P touser:" +
           to +
           "]\njsonstr++++++++\n"
           R"({"data":{"first":{"color":"red","value":"Hi"}},"miniprogram":{"appid":"",)"
           R"("pagepath":""},"template_id":"TPL-P","touser":")" +
           to + "\"}\n";
  };
  // The period job traces each payload, and repeats the answer of a refused send.
  EXPECT_EQ(period, "[]string{\"d1\"}\n" + send("d1") + kAccepted + "\n" +          //
                        "[]string{\"\", \"f1\"}\n" + send("") + kRejected + "\n" +  //
                        kRejected + "\n" + send("f1") + kAccepted + "\n" +          //
                        "[]string{\"g1\"}\n" + send("g1") + kAccepted + "\n");
  EXPECT_EQ(log.Updates().size(), 3u);  // the period job records nothing
  EXPECT_EQ(Column(2, "push_count"), "1");

  // Day 1: the delay notice from tomorrow starts; the other weekly notice comes round.
  NextDay();
  s = RunAt0930(6);
  EXPECT_THAT(s.sent, UnorderedElementsAre("a1", "b1", "b2", "", "f1", "g2"));
  EXPECT_EQ(Count(s.err, kBadType), 1u);
  EXPECT_EQ(Column(1, "push_count"), "1");
  EXPECT_EQ(Column(2, "push_count"), "2");

  // Day 2: the third and last day of notice 2.
  NextDay();
  s = RunAt0930(4);
  EXPECT_THAT(s.sent, UnorderedElementsAre("b1", "b2", "", "f1"));
  auto updates = log.Updates();
  ASSERT_EQ(updates.size(), 3u + 3u + 2u);
  EXPECT_EQ(updates[6],
            "UPDATE `message` SET `push_count`=3,`status`=1,`update_at`=T WHERE `id` = 2");
  EXPECT_EQ(updates[7], updates[6]);

  // Day 3: delay notices are done; the daily one goes on.
  NextDay();
  s = RunAt0930(2);
  EXPECT_THAT(s.sent, UnorderedElementsAre("", "f1"));
  EXPECT_THAT(s.out, UnorderedElementsAre("send delay msg", "send period msg",
                                          MatchesRegex(R"(message\+{8}model\.Message\{ID:8, .*)")));
  EXPECT_EQ(log.Updates().size(), 8u);
  EXPECT_EQ(Column(2, "push_count"), "3");
  for (int id : {6, 7, 8, 9, 10}) {
    EXPECT_EQ(Column(id, "update_at"), "0000-00-00 00:00:00") << id;
    EXPECT_EQ(Column(id, "push_count"), "0") << id;
  }
}

}  // namespace
