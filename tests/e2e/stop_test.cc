// Stopping the real binary as systemd and make run do: SIGTERM (or SIGINT) stops accepting,
// lets the requests in progress and the push run's send in flight finish (its result
// recorded), starts no new send, and ends with exit status 0; a second signal ends the process
// at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/apiserver.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/testdb.h"
#include "support/wx_sample.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using support::HttpAnswer;
using ::testing::HasSubstr;

// Whether a new connection to port is refused.
bool Refused(uint16_t port) {
  try {
    support::Roundtrip(port, "GET", "/notice/msgtype");
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

support::ApiserverOptions Options(const support::FakePlatform& fake) {
  support::ApiserverOptions o;
  o.apiURL = fake.URL();
  o.bindingURL = fake.URL() + std::string(support::kBindingPath);
  o.token = support::wxsample::kToken;
  o.appID = support::wxsample::kAppID;
  o.ops = true;
  o.extraConf = "[push]\n" + support::kQuickInstantLine;
  return o;
}

// A subscribe event from a scene code, which the service reports to the user service.
HttpAnswer PostSubscribe(uint16_t port, const std::string& createTime) {
  using namespace support::wxsample;
  return support::Roundtrip(
      port, "POST", "/wx?signature=" + kSignature + "&timestamp=" + kTimestamp + "&nonce=" + kNonce,
      {},
      "<xml><ToUserName><![CDATA[gh]]></ToUserName><FromUserName><![CDATA[o1]]></FromUserName>"
      "<CreateTime>" +
          createTime +
          "</CreateTime><MsgType><![CDATA[event]]></MsgType><Event><![CDATA[subscribe]]></Event>"
          "<EventKey><![CDATA[qrscene_42]]></EventKey></xml>");
}

TEST(Stop, IdleServiceEndsAtOnceWithStatusZero) {
  support::ResetTables();
  support::FakePlatform fake;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    support::Apiserver api(Options(fake));
    auto start = steady_clock::now();
    api.Process().Signal(signal);
    std::optional<support::ProcessResult> r = api.Process().Wait(2s);
    ASSERT_TRUE(r) << "still running 2 s after the signal";
    EXPECT_LT(steady_clock::now() - start, 2s);
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_THAT(r->err, HasSubstr(std::string("apiserver: ") +
                                  (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ": stopping"));
    EXPECT_THAT(r->err, HasSubstr("apiserver: stopped\n"));
    EXPECT_TRUE(Refused(api.Port()));
    EXPECT_TRUE(Refused(api.OpsPort()));
  }
}

// The request in progress gets its whole answer; new connections are refused meanwhile.
TEST(Stop, RequestInProgressIsAnsweredFirst) {
  support::ResetTables();
  support::FakePlatform fake;
  fake.Script(support::kBindingPath, {}, support::FakeAnswer{.delayMs = 1500, .builtin = true});
  support::Apiserver api(Options(fake));
  HttpAnswer answer;
  std::thread callback([&] { answer = PostSubscribe(api.Port(), "1700000000"); });
  ASSERT_TRUE(
      support::WaitUntil(5s, [&] { return !fake.Requests(support::kBindingPath).empty(); }));

  auto start = steady_clock::now();
  api.Process().Signal(SIGTERM);
  EXPECT_TRUE(support::WaitUntil(1s, [&] { return Refused(api.Port()); }));
  callback.join();
  std::optional<support::ProcessResult> r = api.Process().Wait(10s);
  ASSERT_TRUE(r);
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, HasSubstr("<Content><![CDATA[公众号绑定系统成功]]></Content>"));
}

TEST(Stop, SecondSignalEndsTheProcessAtOnce) {
  support::ResetTables();
  support::FakePlatform fake;
  fake.Script(support::kBindingPath, {}, support::FakeAnswer{.hang = true});
  support::Apiserver api(Options(fake));
  std::thread callback([&] {
    try {
      PostSubscribe(api.Port(), "1700000000");
    } catch (const std::runtime_error&) {  // the connection closes without an answer
    }
  });
  ASSERT_TRUE(
      support::WaitUntil(5s, [&] { return !fake.Requests(support::kBindingPath).empty(); }));
  api.Process().Signal(SIGTERM);
  ASSERT_TRUE(api.Process().WaitStderr("SIGTERM: stopping", 2s));
  EXPECT_FALSE(api.Process().Wait(300ms));  // the first signal waits for the request

  auto start = steady_clock::now();
  api.Process().Signal(SIGTERM);
  std::optional<support::ProcessResult> r = api.Process().Wait(2s);
  ASSERT_TRUE(r) << "still running after the second signal";
  EXPECT_LT(steady_clock::now() - start, 1s);
  EXPECT_EQ(r->signal, SIGTERM);
  callback.join();
  fake.Reset();
}

// SIGTERM while the instant job sends, each send taking 300 ms: the send in flight is finished
// and recorded (its notice stamped), no other starts, and the process ends with status 0.
TEST(Stop, DuringAPushTheSendInFlightIsRecorded) {
  support::ResetTables();
  support::FakePlatform fake;
  fake.Script(support::kTemplateSendPath, {}, support::FakeAnswer{.delayMs = 300, .builtin = true});
  support::Apiserver api(Options(fake));
  auto post = [&](const std::string& target, const std::string& body) {
    return support::Roundtrip(api.Port(), "POST", target, {}, body);
  };
  ASSERT_EQ(post("/notice/msgtype", R"({"remind_type_id":1,"template_id":"TPL-1"})").status, 200);
  const int notices = 30;  // 9 s of sends: longer than the stop may take
  for (int i = 0; i < notices; ++i) {
    HttpAnswer a =
        post("/notice/message", R"({"msg_type_id":1,"target":["openid-)" + std::to_string(i) +
                                    R"("],"keys":["first"],"content":[{"value":"v"}]})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  auto sends = [&] { return fake.Requests(support::kTemplateSendPath).size(); };
  auto untilRun =
      support::NextActivation(support::kQuickInstantSchedule) - system_clock::now() + 20s;
  ASSERT_TRUE(support::WaitUntil(untilRun, [&] { return sends() >= 3; })) << api.Process().Stdout();

  auto start = steady_clock::now();
  api.Process().Signal(SIGTERM);
  std::optional<support::ProcessResult> r = api.Process().Wait(10s);
  ASSERT_TRUE(r) << "still running 10 s after SIGTERM";
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_THAT(r->err, HasSubstr("push: stop requested: the run ends before its next send"));

  // Every send that reached the platform was recorded, the one in flight included, and no
  // other was started.
  size_t sent = sends();
  EXPECT_LT(sent, static_cast<size_t>(notices));
  EXPECT_EQ(support::Scalar("SELECT COUNT(*) FROM message WHERE update_at <> '0000-00-00'"),
            std::to_string(sent));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sends(), sent);
}

}  // namespace
