// The push jobs end to end: the real binary, the real database and the platform stand-in, on
// the real clock. The instant job runs on the quick schedule (every 20 seconds), so the first
// test walks through three consecutive activations and checks a different part at each (and
// the jobs' metrics after each):
//   1. the database is stopped: the run fails with the error reported, the process serves on;
//   2. the database is back: the notices are delivered, and only those that can be;
//   3. at the next activation: the refused notice is sent again, the delivered one is not.
// The second takes two activations: a platform that never answers holds a run no longer than
// the time limit of a call, and the next activation sends again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/notices.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"
#include "support/text.h"

namespace {

using support::Count;

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The service with its own token cache, so that a token of an earlier run is not tried first.
class RunningService {
 public:
  // extraConf: more of the [wx] table (see ApiserverOptions); the [push] table sets the quick
  // instant schedule.
  explicit RunningService(const support::FakePlatform& fake, const std::string& extraConf = "")
      : tmp_("push-e2e") {
    support::ApiserverOptions o;
    o.apiURL = fake.URL();
    o.extraConf = extraConf + "[push]\n" + support::kQuickInstantLine;
    o.env = {"TMPDIR=" + tmp_.Path()};
    o.ops = true;
    api_ = std::make_unique<support::Apiserver>(o);
  }

  support::HttpAnswer Post(const std::string& path, const std::string& body) {
    return support::Roundtrip(api_->Port(), "POST", path, {"Content-Type: application/json"}, body);
  }
  support::HttpAnswer Get(const std::string& target) {
    return support::Roundtrip(api_->Port(), "GET", target);
  }
  support::Background& Proc() { return api_->Process(); }
  // A sample of the instant job's metrics: "sends_total{...}" or "run_duration_seconds_count".
  double Metric(const std::string& series) {
    std::string text = support::Roundtrip(api_->OpsPort(), "GET", "/metrics").body;
    std::string name = "\nnotice_push_" + series + " ";
    size_t at = text.find(name);
    if (at == std::string::npos) throw std::runtime_error("no " + series + " in:\n" + text);
    return std::stod(text.substr(at + name.size()));
  }
  double Sent(const std::string& result) {
    return Metric("sends_total{job=\"instant\",result=\"" + result + "\"}");
  }

  // Waits for the first instant run that starts after the runs seen so far, at the next
  // activation of the quick schedule (a run starts within a second of it), and a few seconds
  // more so that it is over.
  bool AwaitRun(size_t seenRuns) {
    auto deadline = support::NextQuickActivation() + 8s;
    bool ran = support::WaitUntil(deadline, [&] { return Runs() > seenRuns; });
    std::this_thread::sleep_for(5s);
    return ran;
  }
  size_t Runs() { return Count(Proc().Stdout(), "send instant msg\n"); }

 private:
  support::TempDir tmp_;  // the service's token cache
  std::unique_ptr<support::Apiserver> api_;
};

std::string Notice(const std::string& type, const std::string& target) {
  return R"({"msg_type_id":)" + type + target +
         R"(,"keys":["first","keyword1"],"content":[{"value":"Order shipped","color":"red"},)"
         R"({"value":"A<B & C","color":""}]})";
}

std::string UpdateAt(int id) {
  return support::Scalar("SELECT update_at FROM message WHERE id = " + std::to_string(id));
}

TEST(PushJobs, NoticesReachThePlatformAtTheInstantActivations) {
  support::ResetTables();
  support::StartDatabaseOnExit restart;
  support::FakePlatform fake;
  RunningService service(fake);

  // Notice types: one for the notices, one that is removed again.
  for (const char* type : {"shipping", "gone"}) {
    auto a = service.Post("/notice/msgtype", std::string(R"({"type_name":")") + type +
                                                 R"(","remind_type_id":1,"template_id":"TPL-1"})");
    ASSERT_EQ(a.status, 200) << a.body;
  }

  // Post the notices and stop the database well before an activation.
  if (support::NextQuickActivation() - system_clock::now() < 12s) {
    std::this_thread::sleep_until(support::NextQuickActivation() + 1s);
  }
  size_t runs = service.Runs();
  // Runs before the notices were posted (when the service started just before an activation)
  // count too.
  const double runsBefore = service.Metric("run_duration_seconds_count{job=\"instant\"}");
  for (const std::string& body : {
           Notice("1", R"(,"target":["openid-1","openid-2"])"),  // 1: delivered
           Notice("1", R"(,"target":[""])"),                     // 2: refused by the platform
           Notice("2", R"(,"target":["openid-gone"])"),          // 3: its type is removed
           Notice("1", ""),                                      // 4: target null
           Notice("1", R"(,"target":[])"),                       // 5: target []
       }) {
    auto a = service.Post("/notice/message", body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"success":true,"code":200,"message":"ok","data":{"rows":1}})");
  }
  support::Exec("DELETE FROM message_type WHERE id = 2");
  support::StopDatabase();
  ASSERT_GT(support::NextQuickActivation() - system_clock::now(), 2s)
      << "stopping the database took too long";

  // 1. The run fails on the selection; the error is reported and the process serves on.
  ASSERT_TRUE(service.AwaitRun(runs)) << service.Proc().Stdout();
  runs = service.Runs();
  std::string out = service.Proc().Stdout();
  std::string run = out.substr(out.rfind("send instant msg\n"));
  EXPECT_THAT(run, HasSubstr("select * from message m join message_type mt"));
  EXPECT_EQ(Count(run, "message++++++++"), 0u);
  auto answer = service.Get("/notice/msgtype?id=1");
  // A lookup that cannot read looks like a type that does not exist.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success":true,"code":200,"message":"ok","data":null})");
  EXPECT_TRUE(service.Proc().Running());
  EXPECT_TRUE(fake.Requests(support::kTemplateSendPath).empty());
  EXPECT_EQ(service.Metric("run_duration_seconds_count{job=\"instant\"}"), runsBefore + 1);
  EXPECT_EQ(service.Sent("ok") + service.Sent("failed"), 0);
  support::StartDatabase();

  // 2. The next run delivers: two sends in recipient order with the exact bytes, the refused
  // one, and nothing for the others.
  ASSERT_TRUE(service.AwaitRun(runs)) << service.Proc().Stdout();
  runs = service.Runs();
  const std::string first =
      R"({"data":{"first":{"color":"red","value":"Order shipped"},"keyword1":{"color":"",)"
      R"("value":"A\u003cB \u0026 C"}},"miniprogram":{"appid":"","pagepath":""},)"
      R"("template_id":"TPL-1","touser":"openid-1"})";
  std::string second = first;
  second.replace(second.find("openid-1"), 8, "openid-2");
  std::string refused = first;
  refused.replace(refused.find("openid-1"), 8, "");
  std::vector<std::string> sent;
  for (const auto& r : fake.Requests(support::kTemplateSendPath)) sent.push_back(r.body);
  // Messages come in the database's order; a message's recipients in their own order.
  EXPECT_THAT(sent, UnorderedElementsAre(first, second, refused));
  EXPECT_LT(std::find(sent.begin(), sent.end(), first) - sent.begin(),
            std::find(sent.begin(), sent.end(), second) - sent.begin());
  std::string stamped = UpdateAt(1);
  EXPECT_NE(stamped, "0000-00-00 00:00:00");
  for (int id : {2, 3, 4, 5}) EXPECT_EQ(UpdateAt(id), "0000-00-00 00:00:00") << id;
  EXPECT_THAT(service.Proc().Stderr(), HasSubstr("[]string{\"openid-1\", \"openid-2\"}\n"));
  EXPECT_THAT(service.Proc().Stderr(), HasSubstr("jsonstr++++++++\n" + first + "\n"));
  EXPECT_THAT(service.Proc().Stderr(), HasSubstr("\"errcode\\\":40003"));
  // The metrics count what the platform received, by its answer.
  EXPECT_EQ(service.Sent("ok"), 2);
  EXPECT_EQ(service.Sent("failed"), 1);

  // 3. At the next activation only the refused notice goes out again.
  ASSERT_TRUE(service.AwaitRun(runs)) << service.Proc().Stdout();
  sent.clear();
  for (const auto& r : fake.Requests(support::kTemplateSendPath)) sent.push_back(r.body);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], refused);
  EXPECT_EQ(UpdateAt(1), stamped);
  EXPECT_EQ(UpdateAt(2), "0000-00-00 00:00:00");
  EXPECT_TRUE(service.Proc().Running());
  EXPECT_EQ(service.Sent("ok"), 2);
  EXPECT_EQ(service.Sent("failed"), 2);
  EXPECT_EQ(service.Metric("run_duration_seconds_count{job=\"instant\"}"), runsBefore + 3);
  EXPECT_EQ(service.Metric("runs_skipped_total{job=\"instant\",reason=\"running\"}"), 0);
}

TEST(PushJobs, APlatformThatNeverAnswersHoldsARunNoLongerThanTheLimit) {
  support::ResetTables();
  support::FakePlatform fake;
  // Tokens are handed out; template sends are accepted and never answered.
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.hang = true});
  const auto limit = 2s;
  RunningService service(fake, "timeout = 2\n");  // [wx] timeout, seconds
  auto a =
      service.Post("/notice/msgtype", R"({"type_name":"t","remind_type_id":1,"template_id":"T"})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = service.Post("/notice/message", Notice("1", R"(,"target":["openid-1"])"));
  ASSERT_EQ(a.status, 200) << a.body;

  // The run starts, its one send meets the limit and is recorded as not accepted, and the run
  // ends: within the limit and a second.
  // Polled closely, so that the times seen are the run's own within a few milliseconds.
  auto poll = [](steady_clock::time_point deadline, auto&& check) {
    while (!check() && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return check();
  };
  auto activation = steady_clock::now() + (support::NextQuickActivation() - system_clock::now());
  ASSERT_TRUE(poll(activation + 15s, [&] { return service.Runs() > 0; }))
      << service.Proc().Stdout();
  auto runStart = steady_clock::now();
  auto answered = [&] { return Count(service.Proc().Stderr(), "wxresp=========") > 0; };
  poll(runStart + limit + 5s, answered);
  auto took = steady_clock::now() - runStart;
  ASSERT_TRUE(answered()) << service.Proc().Stderr();
  EXPECT_GE(took, limit - 200ms);
  EXPECT_LE(took, limit + 1s);
  EXPECT_THAT(service.Proc().Stderr(), HasSubstr("wxresp=========\"\"\n"));
  EXPECT_EQ(fake.Requests(support::kTemplateSendPath).size(), 1u);
  EXPECT_EQ(UpdateAt(1), "0000-00-00 00:00:00");

  // The platform answers again: the next activation runs (it is not skipped) and sends.
  fake.Script(support::kTemplateSendPath, {});
  ASSERT_TRUE(service.AwaitRun(1)) << service.Proc().Stdout();
  EXPECT_EQ(fake.Requests(support::kTemplateSendPath).size(), 2u);
  EXPECT_NE(UpdateAt(1), "0000-00-00 00:00:00");
  EXPECT_THAT(service.Proc().Stderr(), Not(HasSubstr("skipped")));
  EXPECT_TRUE(service.Proc().Running());
  EXPECT_EQ(service.Sent("failed"), 1);
  EXPECT_EQ(service.Sent("ok"), 1);
  EXPECT_EQ(service.Metric("runs_skipped_total{job=\"instant\",reason=\"running\"}"), 0);
}

}  // namespace
